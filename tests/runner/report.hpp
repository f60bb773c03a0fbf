#pragma once

// The reports of a run, as events: a streaming reporter writes as they come
// (pretty, terse, json); the junit reporter collects them and writes one
// document at the end. Portable: everything goes to the streams handed in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runner/case.hpp"
#include "runner/selection.hpp"
#include "runner/settings.hpp"

namespace runner {

enum class CaseStatus { passed, failed, ignored };

// Where a failure was raised: the check's place, or the case's name in its source.
struct FailurePlace {
  std::string file;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

struct CaseOutcome {
  CaseStatus status = CaseStatus::passed;
  std::chrono::nanoseconds exec_time{0};
  std::string output;   // what the case wrote while captured, its failure report included
  std::string failure;  // failed: the failure report
  std::string message;  // failed: the failure's message; ignored: the reason, if any
  std::vector<std::string> leaks;  // what the case reported it leaked (report_leak), in order
  std::optional<FailurePlace> place;  // failed: where, when known
  // Failed only in the provisional ending of a report file: the run was
  // ended (a SIGKILL would leave it so) before the case finished.
  bool unfinished = false;
};

struct RunSummary {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t filtered_out = 0;
  std::chrono::nanoseconds exec_time{0};
  bool interrupted = false;
  // The provisional ending of a report file: the run had not finished.
  bool ended_early = false;
};

struct ReportOptions {
  std::string suite_name;  // the program's name: the junit suite and class name
  bool color = false;
  bool show_output = false;
  std::optional<std::uint64_t> shuffle_seed;
  // Pretty: "test NAME ... " as soon as a case starts, finished by its
  // outcome. Only when one case runs at a time and its output is captured,
  // so that nothing else of the run lands on the open line.
  bool show_starts = false;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void run_started(std::size_t case_count) = 0;
  virtual void case_started(const CaseDescriptor& descriptor) = 0;
  // A case still running `threshold` after its start; sent once per case.
  virtual void case_running_long(const CaseDescriptor& descriptor, std::chrono::milliseconds threshold) = 0;
  virtual void case_finished(const CaseDescriptor& descriptor, const CaseOutcome& outcome) = 0;
  virtual void run_finished(const RunSummary& summary) = 0;
  // What a running case told the person at once (announce).
  virtual void case_note(const CaseDescriptor&, const std::string&) {}
  // A reporter in the same state that goes on writing to `out`: what it is
  // then told does not reach the original. Null where none can be made.
  virtual std::unique_ptr<Reporter> clone_onto(std::ostream&) const { return nullptr; }
};

// `out` carries the report; `err` what must stay off it (junit's notices).
std::unique_ptr<Reporter> make_reporter(ReportFormat format, std::ostream& out, std::ostream& err,
                                        ReportOptions options);

// The annotations of GitHub Actions for failures and leaks
// (::error file=...,line=...,col=...,title=CASE::MESSAGE), on `out`.
std::unique_ptr<Reporter> make_github_reporter(std::ostream& out);

// Text for a workflow command: its message, or with `property` a property's value.
std::string github_escape(std::string_view text, bool property);

// One reporter that hands every event to each of `reporters` in turn: the
// console's report beside the report files.
std::unique_ptr<Reporter> make_reporter_group(std::vector<std::unique_ptr<Reporter>> reporters);

// The listing of the selected cases: "NAME: test" lines (terse: nothing
// else; pretty: and a count line), or json events.
void write_listing(std::ostream& out, const Selection& selection, ReportFormat format);

// Text for XML content (or, with `attribute`, a double-quoted attribute):
// invalid UTF-8 becomes U+FFFD, characters XML 1.0 forbids are removed,
// markup characters escaped.
std::string xml_escape(std::string_view text, bool attribute);

// "0.25" style seconds with the given number of decimals.
std::string format_seconds(std::chrono::nanoseconds duration, int decimals);

// "129 ms": whole milliseconds, rounded down.
std::string format_milliseconds(std::chrono::nanoseconds duration);

// "60 seconds", "250 milliseconds".
std::string format_threshold(std::chrono::milliseconds threshold);

std::string_view kind_name(CaseKind kind);

}  // namespace runner
