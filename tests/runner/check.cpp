#include "runner/check.hpp"

#include "runner/capture.hpp"

namespace runner {
namespace detail {

[[noreturn]] void raise_failure(std::string_view body, std::source_location where) {
  std::shared_ptr<ThreadContext> context = current_thread_context();
  std::string report = "thread '";
  report += context ? context->case_name : std::string("<unnamed>");
  report += "' panicked at ";
  report += where.file_name();
  report += ":" + std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n";
  report += body;
  report += "\n";
  // Written now rather than by whoever catches: what the case's teardown
  // prints on the way out then follows the report instead of preceding it.
  write_case_output(report);
  throw CaseFailure(report, std::string(body));
}

}  // namespace detail
}  // namespace runner
