/*
 * Picks the reporter for a requested format, fans run events out to several reporters, prints the
 * list of selected cases, and turns durations and case kinds into text. The concrete reporters
 * come from the detail factories, which get the caller's streams by reference, so those streams
 * must outlive the reporters. The listing needs no reporter: it writes straight to its stream, and
 * only json hands the work on.
 */
#include "runner/report.hpp"

#include <charconv>

#include "runner/report_parts.hpp"

namespace runner {

std::unique_ptr<Reporter> make_reporter(ReportFormat format, std::ostream& out, std::ostream& err,
                                        ReportOptions options) {
  switch (format) {
    case ReportFormat::terse: return detail::make_console_reporter(out, std::move(options), true);
    case ReportFormat::json: return detail::make_json_reporter(out, std::move(options));
    case ReportFormat::junit: return detail::make_junit_reporter(out, err, std::move(options));
    // Leaves the switch for the final return, so a value outside the enum also gets the pretty
    // console reporter.
    case ReportFormat::pretty: break;
  }
  return detail::make_console_reporter(out, std::move(options), false);
}

namespace {

// Owns its reporters and calls them in vector order, one after the other on the calling thread. It
// does not override clone_onto, so a group yields null there.
class ReporterGroup final : public Reporter {
 public:
  explicit ReporterGroup(std::vector<std::unique_ptr<Reporter>> reporters) : reporters_(std::move(reporters)) {}

  void run_started(std::size_t case_count) override {
    for (auto& r : reporters_) r->run_started(case_count);
  }
  void case_started(const CaseDescriptor& descriptor) override {
    for (auto& r : reporters_) r->case_started(descriptor);
  }
  void case_running_long(const CaseDescriptor& descriptor, std::chrono::milliseconds threshold) override {
    for (auto& r : reporters_) r->case_running_long(descriptor, threshold);
  }
  void case_finished(const CaseDescriptor& descriptor, const CaseOutcome& outcome) override {
    for (auto& r : reporters_) r->case_finished(descriptor, outcome);
  }
  void run_finished(const RunSummary& summary) override {
    for (auto& r : reporters_) r->run_finished(summary);
  }
  // The base version ignores notes, so without this override they would reach none of the members.
  void case_note(const CaseDescriptor& descriptor, const std::string& text) override {
    for (auto& r : reporters_) r->case_note(descriptor, text);
  }

 private:
  std::vector<std::unique_ptr<Reporter>> reporters_;
};

}  // namespace

std::unique_ptr<Reporter> make_reporter_group(std::vector<std::unique_ptr<Reporter>> reporters) {
  // A lone reporter is returned unwrapped and so keeps its own clone_onto. An empty vector gives a
  // group that ignores every event.
  if (reporters.size() == 1) return std::move(reporters.front());
  return std::make_unique<ReporterGroup>(std::move(reporters));
}

void write_listing(std::ostream& out, const Selection& selection, ReportFormat format) {
  if (format == ReportFormat::json) {
    detail::write_json_listing(out, selection);
    return;
  }
  std::size_t tests = 0;
  std::size_t benchmarks = 0;
  for (const SelectedCase& selected : selection.cases) {
    bool benchmark = selected.descriptor->kind == CaseKind::benchmark;
    // The conditional selects the counter itself, so unit and integration cases both count as
    // tests.
    ++(benchmark ? benchmarks : tests);
    out << selected.descriptor->name << (benchmark ? ": bench\n" : ": test\n");
  }
  // Terse is for tools that register every case: names only.
  if (format != ReportFormat::terse) {
    out << '\n'
        << tests << (tests == 1 ? " test, " : " tests, ") << benchmarks
        << (benchmarks == 1 ? " benchmark\n" : " benchmarks\n");
  }
  out.flush();
}

std::string format_seconds(std::chrono::nanoseconds duration, int decimals) {
  double seconds = std::chrono::duration<double>(duration).count();
  char buffer[64];
  // to_chars ignores the locale, so the decimal separator is always a point: 250 ms with 2
  // decimals gives "0.25".
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, decimals);
  if (error != std::errc()) return "0";
  return std::string(buffer, end);
}

std::string format_milliseconds(std::chrono::nanoseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) + " ms";
}

std::string format_threshold(std::chrono::milliseconds threshold) {
  auto count = threshold.count();
  // Only whole seconds are shortened: 60000 gives "60 seconds", 1500 stays "1500 milliseconds",
  // and 0 gives "0 seconds".
  if (count % 1000 == 0) return std::to_string(count / 1000) + (count == 1000 ? " second" : " seconds");
  return std::to_string(count) + (count == 1 ? " millisecond" : " milliseconds");
}

std::string_view kind_name(CaseKind kind) {
  switch (kind) {
    case CaseKind::unit: return "unit";
    case CaseKind::benchmark: return "benchmark";
    case CaseKind::integration: break;
  }
  return "integration";
}

namespace detail {

// Returns the sentence without a line break, which is left to the caller.
std::string running_long_text(std::string_view name, std::chrono::milliseconds threshold) {
  std::string text = "test ";
  text += name;
  text += " has been running for over ";
  text += format_threshold(threshold);
  return text;
}

}  // namespace detail
}  // namespace runner
