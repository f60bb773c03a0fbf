/*
 * Runs a case's body under its thread context and folds each way it can end into one CaseOutcome.
 * Failures the checks did not raise get a report here, placed at the case's name, while a
 * CaseFailure brings its own. The expected-failure test comes after that and can turn the result
 * either way.
 */
#include "runner/case_body.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "runner/check.hpp"

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

// A failure that did not come through a check is placed where the case's
// name stands in its source, in the checks' shape.
std::string case_failure_report(const CaseDescriptor& descriptor, std::string_view body) {
  return detail::failure_report(descriptor.source_path, descriptor.start_line, descriptor.start_col,
                                descriptor.name, body);
}

// A failure that did not come through the checks: still written where the
// case's output goes, in the same shape.
void record_failure(CaseOutcome& outcome, const CaseDescriptor& descriptor, std::string report,
                    std::string message) {
  // Written before the report is moved into the outcome below.
  write_case_output(report);
  outcome.place = FailurePlace{std::string(descriptor.source_path), descriptor.start_line, descriptor.start_col};
  outcome.status = CaseStatus::failed;
  outcome.failure = std::move(report);
  outcome.message = std::move(message);
}

}  // namespace

CaseOutcome run_case_body(const CaseDescriptor& descriptor, const std::shared_ptr<ThreadContext>& context) {
  // Must be in place before the body runs: raise_failure takes the case name for its heading from
  // the current thread's context.
  ThreadContextScope scope(context);
  CaseOutcome outcome;
  Clock::time_point start = Clock::now();
  try {
    if (descriptor.body == nullptr) {
      record_failure(outcome, descriptor, case_failure_report(descriptor, "the test has no body"), "the test has no body");
    } else if (CaseResult result = descriptor.body(); !result.passed) {
      record_failure(outcome, descriptor, case_failure_report(descriptor, result.failure_text), result.failure_text);
    }
  } catch (const CaseFailure& failure) {
    // raise_failure has already written this report, so it is only stored here; writing it again
    // would show it twice. This handler has to precede the std::exception one, which would also
    // match CaseFailure.
    outcome.status = CaseStatus::failed;
    outcome.failure = failure.report();
    outcome.message = failure.message();
    if (const std::optional<std::source_location>& where = failure.where()) {
      outcome.place = FailurePlace{where->file_name(), where->line(), where->column()};
    }
  } catch (const std::exception& error) {
    std::string message = std::string("uncaught exception: ") + error.what();
    record_failure(outcome, descriptor, case_failure_report(descriptor, message), message);
  } catch (...) {
    std::string message = "uncaught exception of an unknown type";
    record_failure(outcome, descriptor, case_failure_report(descriptor, message), message);
  }

  // A returned failure or an uncaught exception can satisfy the expectation just as a failed check
  // can.
  if (descriptor.expected_failure) {
    std::string_view expected = *descriptor.expected_failure;
    if (outcome.status != CaseStatus::failed) {
      std::string message = "the test was expected to fail, but it passed";
      record_failure(outcome, descriptor, case_failure_report(descriptor, message), message);
    } else if (outcome.failure.find(expected) == std::string::npos) {
      std::string note = "note: the failure did not contain the expected text\n  expected: ";
      note += expected;
      note += "\n";
      record_failure(outcome, descriptor, outcome.failure + note, "the failure did not contain the expected text");
    } else {
      // Drops the failure, message and place, leaving the outcome of a passing case.
      outcome = CaseOutcome{};
    }
  }
  // Set last, because the reset above would wipe it.
  outcome.exec_time = Clock::now() - start;
  return outcome;
}

}  // namespace runner
