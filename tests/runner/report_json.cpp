// The machine report: one JSON object per line, flushed as it happens.

#include <nlohmann/json.hpp>

#include "runner/report_parts.hpp"

namespace runner::detail {

namespace {

using Json = nlohmann::ordered_json;

constexpr int format_version = 1;

// The indent of -1 keeps the object on one line, and dump escapes newlines inside strings, so the
// only raw line break is the one added here. Readers may therefore split the stream on newlines.
void write_line(std::ostream& out, const Json& object) {
  // Captured output may hold any bytes; invalid UTF-8 must not end the run.
  out << object.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  out.flush();
}

// Coarser durations convert to nanoseconds without loss, so the millisecond threshold fits too:
// 1500 ms gives 1.5.
double seconds(std::chrono::nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }

// The ignored case leaves the switch for the final return, which also gives every path a value.
std::string_view event_name(CaseStatus status) {
  switch (status) {
    case CaseStatus::passed: return "ok";
    case CaseStatus::failed: return "failed";
    case CaseStatus::ignored: break;
  }
  return "ignored";
}

// Each event becomes a complete object on its own line, with nothing carried over to the next. So
// there is no enclosing document to close, and output cut off between events is still readable up
// to that point. The ordered JSON type keeps the keys in the order they are written here.
class JsonReporter final : public Reporter {
 public:
  JsonReporter(std::ostream& out, ReportOptions options) : out_(out), options_(std::move(options)) {}

  // The options are all there is to copy, as no state builds up between events. What the clone
  // writes can be appended straight after this reporter's lines, which is how a report file gets
  // its ending for unfinished cases.
  std::unique_ptr<Reporter> clone_onto(std::ostream& out) const override {
    return std::make_unique<JsonReporter>(out, options_);
  }

  // Not one of libtest's events: its readers that pick events by name pass
  // it over, as they pass over "timeout".
  void case_note(const CaseDescriptor& descriptor, const std::string& text) override {
    write_line(out_, Json{{"type", "test"}, {"event", "note"}, {"name", descriptor.name}, {"message", text}});
  }

  void run_started(std::size_t case_count) override {
    Json event{{"type", "suite"}, {"event", "started"}, {"test_count", case_count},
               {"format_version", format_version}};
    // The key is left out when the run is not shuffled, rather than sent as null.
    if (options_.shuffle_seed) event["shuffle_seed"] = *options_.shuffle_seed;
    write_line(out_, event);
  }

  void case_started(const CaseDescriptor& descriptor) override {
    write_line(out_, Json{{"type", "test"}, {"event", "started"}, {"name", descriptor.name}});
  }

  void case_running_long(const CaseDescriptor& descriptor, std::chrono::milliseconds threshold) override {
    write_line(out_, Json{{"type", "test"},
                          {"event", "timeout"},
                          {"name", descriptor.name},
                          {"threshold", seconds(threshold)}});
  }

  void case_finished(const CaseDescriptor& descriptor, const CaseOutcome& outcome) override {
    Json event{{"type", "test"},
               {"event", event_name(outcome.status)},
               {"name", descriptor.name},
               {"exec_time", seconds(outcome.exec_time)}};
    // An ignored case never shows output, and a passed one does so only when the options ask for
    // it. Empty output adds no key, even for a failure.
    bool show = outcome.status == CaseStatus::failed ||
                (outcome.status == CaseStatus::passed && options_.show_output);
    if (show && !outcome.output.empty()) event["stdout"] = outcome.output;
    // A failure carries its message even when that is empty, while an ignored case has the key
    // only when a reason was given.
    if (outcome.status == CaseStatus::failed) event["message"] = outcome.message;
    if (outcome.status == CaseStatus::ignored && !outcome.message.empty()) event["message"] = outcome.message;
    // An array with one string per leak. It leaves the event name alone, so a passed case that
    // leaked is still "ok".
    if (!outcome.leaks.empty()) event["leaked"] = outcome.leaks;
    write_line(out_, event);
  }

  void run_finished(const RunSummary& summary) override {
    // The verdict follows from the failed count alone; an interrupt or early end is told by the
    // separate keys below.
    Json event{{"type", "suite"},
               {"event", summary.failed == 0 ? "ok" : "failed"},
               {"passed", summary.passed},
               {"failed", summary.failed},
               {"ignored", summary.ignored},
               // libtest's count of benchmarks run; typed consumers require it.
               {"measured", 0},
               {"filtered_out", summary.filtered_out},
               {"exec_time", seconds(summary.exec_time)}};
    // These keys appear only when true, so a reader must take a missing one as false.
    if (summary.interrupted) event["interrupted"] = true;
    if (summary.ended_early) {
      event["ended_early"] = true;
      event["message"] = "the run was ended before every test finished";
    }
    write_line(out_, event);
  }

 private:
  std::ostream& out_;
  ReportOptions options_;
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(std::ostream& out, ReportOptions options) {
  return std::make_unique<JsonReporter>(out, std::move(options));
}

// Writes an opening suite line, a line per selected case in selection order, then the totals
// gathered on the way. No case is run.
void write_json_listing(std::ostream& out, const Selection& selection) {
  write_line(out, Json{{"type", "suite"}, {"event", "discovery"}});
  std::size_t ignored = 0;
  std::size_t benchmarks = 0;
  for (const SelectedCase& selected : selection.cases) {
    const CaseDescriptor& d = *selected.descriptor;
    // The two counts are independent: an ignored benchmark adds to both.
    ignored += d.ignore ? 1 : 0;
    benchmarks += d.kind == CaseKind::benchmark ? 1 : 0;
    // No reason is an empty one, as in libtest, whose readers take a string.
    write_line(out, Json{{"type", "test"},
                         {"event", "discovered"},
                         {"name", d.name},
                         {"ignore", d.ignore},
                         {"ignore_message", d.ignore_message.value_or("")},
                         {"source_path", d.source_path},
                         {"start_line", d.start_line},
                         {"start_col", d.start_col},
                         {"end_line", d.end_line},
                         {"end_col", d.end_col},
                         {"kind", kind_name(d.kind)}});
  }
  // Each benchmark counted is one of the selected cases, so the unsigned subtraction cannot wrap.
  // Ten cases with two benchmarks give 8 tests, 2 benchmarks and a total of 10; cases filtered out
  // are not part of that total.
  write_line(out, Json{{"type", "suite"},
                       {"event", "completed"},
                       {"tests", selection.cases.size() - benchmarks},
                       {"benchmarks", benchmarks},
                       {"total", selection.cases.size()},
                       {"ignored", ignored},
                       {"filtered_out", selection.filtered_out}});
}

}  // namespace runner::detail
