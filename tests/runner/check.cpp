#include "runner/check.hpp"

#include <iostream>

#include "runner/capture.hpp"

namespace runner {

// Minimal thread context until the runner's own lands: the case name of the thread.
struct ThreadContext {
  std::string case_name;
};

namespace {
thread_local ThreadContext* tls_context = nullptr;
}

ThreadContext* current_thread_context() { return tls_context; }
void adopt_thread_context(ThreadContext* context) { tls_context = context; }

namespace detail {

[[noreturn]] void raise_failure(std::string_view body, std::source_location where) {
  std::string report = "thread '";
  report += tls_context ? tls_context->case_name : std::string("<unnamed>");
  report += "' panicked at ";
  report += where.file_name();
  report += ":" + std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n";
  report += body;
  report += "\n";
  std::cerr << report << std::flush;
  throw CaseFailure(report);
}

}  // namespace detail
}  // namespace runner
