#include "runner/check.hpp"

#include "runner/capture.hpp"

namespace runner {
namespace detail {

std::string failure_report(std::string_view file, std::uint64_t line, std::uint64_t column,
                           std::string_view case_name, std::string_view body) {
  std::string report;
  if (!file.empty()) {
    report += file;
    report += ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
  }
  report += "failure";
  if (!case_name.empty()) {
    report += " in ";
    report += case_name;
  }
  report += "\n";
  report += body;
  report += "\n";
  return report;
}

[[noreturn]] void raise_failure(std::string_view body, std::source_location where, std::string_view evidence) {
  std::shared_ptr<ThreadContext> context = current_thread_context();
  std::string report = failure_report(where.file_name(), where.line(), where.column(),
                                      context ? std::string_view(context->case_name) : std::string_view(), body);
  report += evidence;
  // Written now rather than by whoever catches: what the case's teardown
  // prints on the way out then follows the report instead of preceding it.
  write_case_output(report);
  throw CaseFailure(report, std::string(body), where);
}

}  // namespace detail
}  // namespace runner
