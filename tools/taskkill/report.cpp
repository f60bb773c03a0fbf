/*
 * Turns the outcomes of one /PID value into report lines and, separately, into an exit status;
 * neither function keeps state or needs the other called first.
 */
#include "tools/taskkill/report.hpp"

#include "tools/taskkill/options.hpp"

namespace taskkill {

namespace {

constexpr std::string_view itself_reason = "This is the taskkill process itself.";
constexpr std::string_view only_forcefully = "This process can only be terminated forcefully (with /F option).";

// Only not_found echoes the text as typed: a value refused before any lookup carries pid 0, which
// would mislead in a message.
ReportLine line_of(const Outcome& outcome, std::string_view as_written, bool force) {
  switch (outcome.fate) {
    case Fate::ended: return {false, success_line(force, outcome.pid, outcome.parent)};
    case Fate::not_found: return {true, not_found_line(as_written)};
    case Fate::critical: return {true, failure_lines(outcome.pid, outcome.parent, critical_reason)};
    case Fate::itself: return {true, failure_lines(outcome.pid, outcome.parent, itself_reason)};
    case Fate::not_forced: return {true, failure_lines(outcome.pid, outcome.parent, only_forcefully)};
    // The return after the switch also covers a value outside the enumerators, so no path falls
    // off the end.
    case Fate::failed: break;
  }
  return {true, failure_lines(outcome.pid, outcome.parent, outcome.reason)};
}

}  // namespace

std::vector<ReportLine> report_lines(const std::vector<Outcome>& outcomes, std::string_view as_written, bool force) {
  std::vector<ReportLine> lines;
  lines.reserve(outcomes.size());
  for (const Outcome& outcome : outcomes) lines.push_back(line_of(outcome, as_written, force));
  return lines;
}

int exit_status(const std::vector<Outcome>& outcomes) {
  // A later success never resets a failure: ended, failed, ended gives 1. No outcomes at all gives
  // 0.
  int status = exit_success;
  for (const Outcome& outcome : outcomes) {
    if (outcome.fate == Fate::not_found) return exit_not_found;
    if (outcome.fate != Fate::ended) status = exit_failure;
  }
  return status;
}

}  // namespace taskkill
