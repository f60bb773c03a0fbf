// The human reports: pretty (a line per case) and terse (a character per case),
// both closing with the failures and a summary line.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "runner/report_parts.hpp"

namespace runner::detail {

namespace {

constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view yellow = "\x1b[33m";
constexpr std::string_view reset = "\x1b[0m";

struct NamedOutput {
  std::string name;
  std::string output;
};

struct NamedLeak {
  std::string name;
  std::string description;
};

class ConsoleReporter final : public Reporter {
 public:
  ConsoleReporter(std::ostream& out, ReportOptions options, bool terse)
      : out_(out), options_(std::move(options)), terse_(terse) {}
  ConsoleReporter(const ConsoleReporter& other, std::ostream& out)
      : out_(out),
        options_(other.options_),
        terse_(other.terse_),
        in_terse_line_(other.in_terse_line_),
        open_line_(other.open_line_),
        failures_(other.failures_),
        successes_(other.successes_),
        leaks_(other.leaks_) {}

  std::unique_ptr<Reporter> clone_onto(std::ostream& out) const override {
    return std::make_unique<ConsoleReporter>(*this, out);
  }

  // At once and on a line of its own, as the notice of a long case.
  void case_note(const CaseDescriptor& descriptor, const std::string& text) override {
    end_open_line();
    out_ << "note: " << descriptor.name << ": " << text << '\n';
    out_.flush();
  }

  void run_started(std::size_t case_count) override {
    // The seed first, so that a shuffled run can be repeated even if it never ends.
    if (options_.shuffle_seed) out_ << "shuffle seed: " << *options_.shuffle_seed << '\n';
    out_ << "running " << case_count << (case_count == 1 ? " test\n" : " tests\n");
    out_.flush();
  }

  // With one case at a time, a person sees at once which case the run is
  // waiting for; its outcome finishes the line.
  void case_started(const CaseDescriptor& descriptor) override {
    if (terse_ || !options_.show_starts) return;
    out_ << "test " << descriptor.name << " ... ";
    out_.flush();
    open_line_ = descriptor.name;
  }

  void case_running_long(const CaseDescriptor& descriptor, std::chrono::milliseconds threshold) override {
    end_open_line();
    out_ << running_long_text(descriptor.name, threshold) << '\n';
    out_.flush();
  }

  void case_finished(const CaseDescriptor& descriptor, const CaseOutcome& outcome) override {
    if (outcome.status == CaseStatus::failed) {
      failures_.push_back({std::string(descriptor.name), outcome.output});
    } else if (outcome.status == CaseStatus::passed && options_.show_output && !outcome.output.empty()) {
      successes_.push_back({std::string(descriptor.name), outcome.output});
    }
    for (const std::string& leak : outcome.leaks) leaks_.push_back({std::string(descriptor.name), leak});
    if (terse_) {
      write_terse(outcome.status);
    } else {
      if (open_line_ != descriptor.name) {
        end_open_line();
        out_ << "test " << descriptor.name << " ... ";
      }
      open_line_.reset();
      write_status(outcome.status);
      if (outcome.status == CaseStatus::ignored) {
        if (!outcome.message.empty()) out_ << ", " << outcome.message;
      } else {
        out_ << " (" << format_milliseconds(outcome.exec_time) << ')';
      }
      // After the verdict, which it does not change.
      if (!outcome.leaks.empty()) {
        out_ << ' ';
        paint(yellow, "LEAK");
      }
      out_ << '\n';
    }
    out_.flush();
  }

  void run_finished(const RunSummary& summary) override {
    end_open_line();
    write_outputs("successes", successes_);
    write_outputs("failures", failures_);
    write_leaks();
    out_ << "\ntest result: ";
    if (summary.failed == 0) {
      paint(green, "ok");
    } else {
      paint(red, "FAILED");
    }
    out_ << ". " << summary.passed << " passed; " << summary.failed << " failed; " << summary.ignored
         << " ignored; " << summary.filtered_out << " filtered out; finished in "
         << format_seconds(summary.exec_time, 2) << "s\n";
    if (summary.interrupted) out_ << "the run was interrupted\n";
    if (summary.ended_early) out_ << "the run was ended before every test finished\n";
    out_ << '\n';
    out_.flush();
  }

 private:
  // Ends a started line or a line of terse marks before a line of its own.
  void end_open_line() {
    if (open_line_ || in_terse_line_) out_ << '\n';
    open_line_.reset();
    in_terse_line_ = false;
  }

  void paint(std::string_view colour, std::string_view text) {
    if (options_.color) {
      out_ << colour << text << reset;
    } else {
      out_ << text;
    }
  }

  void write_status(CaseStatus status) {
    switch (status) {
      case CaseStatus::passed: paint(green, "ok"); break;
      case CaseStatus::failed: paint(red, "FAILED"); break;
      case CaseStatus::ignored: paint(yellow, "ignored"); break;
    }
  }

  void write_terse(CaseStatus status) {
    switch (status) {
      case CaseStatus::passed: paint(green, "."); break;
      case CaseStatus::failed: paint(red, "F"); break;
      case CaseStatus::ignored: paint(yellow, "i"); break;
    }
    in_terse_line_ = true;
  }

  // Each case's output under its name, then the names, both in byte order of
  // the names so that the closing report does not depend on timing.
  void write_outputs(std::string_view heading, std::vector<NamedOutput>& entries) {
    if (entries.empty()) return;
    std::sort(entries.begin(), entries.end(),
              [](const NamedOutput& a, const NamedOutput& b) { return a.name < b.name; });
    out_ << '\n' << heading << ":\n\n";
    for (const NamedOutput& entry : entries) {
      if (entry.output.empty()) continue;
      out_ << "---- " << entry.name << " output ----\n" << entry.output;
      if (entry.output.back() != '\n') out_ << '\n';
      out_ << '\n';
    }
    out_ << '\n' << heading << ":\n";
    for (const NamedOutput& entry : entries) out_ << "    " << entry.name << '\n';
  }

  // Every leak a line, under its case's name in byte order, each case's in
  // the order reported: what LEAK stood for, without --show-output too.
  void write_leaks() {
    if (leaks_.empty()) return;
    std::stable_sort(leaks_.begin(), leaks_.end(),
                     [](const NamedLeak& a, const NamedLeak& b) { return a.name < b.name; });
    out_ << "\nleaks:\n";
    for (const NamedLeak& leak : leaks_) out_ << "    " << leak.name << ": " << leak.description << '\n';
  }

  std::ostream& out_;
  ReportOptions options_;
  bool terse_;
  bool in_terse_line_ = false;
  std::optional<std::string_view> open_line_;  // the case whose start line awaits its outcome
  std::vector<NamedOutput> failures_;
  std::vector<NamedOutput> successes_;
  std::vector<NamedLeak> leaks_;
};

}  // namespace

std::unique_ptr<Reporter> make_console_reporter(std::ostream& out, ReportOptions options, bool terse) {
  return std::make_unique<ConsoleReporter>(out, std::move(options), terse);
}

}  // namespace runner::detail
