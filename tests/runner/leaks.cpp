/*
 * Flattens a leak description to one line, prints it, then moves it into the thread's context, so
 * printing must come first.
 */
#include "runner/leaks.hpp"

#include <algorithm>

#include "runner/capture.hpp"

namespace runner {

void report_leak(std::string description) {
  std::replace_if(description.begin(), description.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  write_case_output("leaked: " + description + "\n");
  if (std::shared_ptr<ThreadContext> context = current_thread_context()) context->leaks.add(std::move(description));
}

}  // namespace runner
