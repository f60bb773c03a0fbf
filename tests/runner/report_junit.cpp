// The JUnit XML report: collected during the run, written as one document at
// the end, so that stdout carries nothing but the document.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/text.hpp"
#include "runner/report_parts.hpp"

namespace runner {

namespace {

// Characters outside these ranges have no legal form in XML 1.0, not even as a numeric reference,
// so xml_escape drops them. The ESC (0x1B) of a colour sequence is one such character; below 0x20
// just tab, LF and CR pass.
bool allowed_in_xml(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Without a newline find gives npos and substr returns the whole text. The result is a view into
// the argument, which must outlive it.
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

struct Entry {
  // Borrowed, not owned: run_finished reads the descriptor again, so it must live until then. The
  // outcome beside it is a copy.
  const CaseDescriptor* descriptor;
  CaseOutcome outcome;
};

class JunitReporter final : public Reporter {
 public:
  JunitReporter(std::ostream& out, std::ostream& err, ReportOptions options)
      : out_(out), err_(err), options_(std::move(options)) {}
  // Takes over what was collected so far but writes to another stream; a plain copy would keep the
  // old one, because out_ is a reference. From here on the two reporters collect separately, while
  // err stays shared.
  JunitReporter(const JunitReporter& other, std::ostream& out)
      : out_(out), err_(other.err_), options_(other.options_), entries_(other.entries_) {}

  std::unique_ptr<Reporter> clone_onto(std::ostream& out) const override {
    return std::make_unique<JunitReporter>(*this, out);
  }

  void run_started(std::size_t) override {}
  void case_started(const CaseDescriptor&) override {}

  void case_running_long(const CaseDescriptor& descriptor, std::chrono::milliseconds threshold) override {
    // Told at once and on err, because nothing is written to out before run_finished.
    err_ << detail::running_long_text(descriptor.name, threshold) << '\n';
    err_.flush();
  }

  void case_finished(const CaseDescriptor& descriptor, const CaseOutcome& outcome) override {
    entries_.push_back({&descriptor, outcome});
  }

  void run_finished(const RunSummary& summary) override {
    // Entries arrive in the order the cases finish, which can vary with several workers; sorting
    // by name makes the document's order independent of that and of a shuffle.
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.descriptor->name < b.descriptor->name; });
    // Escaped once, for the attributes here and in write_case; a second pass would escape the
    // ampersands that this one puts in.
    std::string suite = xml_escape(options_.suite_name, true);
    // A case the run never finished is an error of the run, not a failure of the case.
    std::size_t errors = static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.outcome.unfinished; }));
    // Relies on summary.failed including the unfinished cases: with 3 failed, 1 of them
    // unfinished, the document says 2 failures and 1 error. The same counts serve both outer
    // elements, since the document holds a single suite.
    std::string counts = " tests=\"" + std::to_string(summary.passed + summary.failed + summary.ignored) +
                         "\" failures=\"" + std::to_string(summary.failed - errors) + "\" errors=\"" +
                         std::to_string(errors) + "\" skipped=\"" +
                         std::to_string(summary.ignored) + "\" time=\"" +
                         format_seconds(summary.exec_time, 3) + "\"";
    out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out_ << "<testsuites name=\"" << suite << '"' << counts << ">\n";
    out_ << "  <testsuite name=\"" << suite << '"' << counts << ">\n";
    if (options_.shuffle_seed) {
      out_ << "    <properties>\n      <property name=\"shuffle_seed\" value=\"" << *options_.shuffle_seed
           << "\"/>\n    </properties>\n";
    }
    for (const Entry& entry : entries_) write_case(suite, entry);
    out_ << "  </testsuite>\n</testsuites>\n";
    out_.flush();
  }

 private:
  void write_case(const std::string& suite, const Entry& entry) {
    const CaseOutcome& outcome = entry.outcome;
    out_ << "    <testcase classname=\"" << suite << "\" name=\"" << xml_escape(entry.descriptor->name, true)
         << "\" file=\"" << xml_escape(entry.descriptor->source_path, true) << "\" time=\""
         << format_seconds(outcome.exec_time, 3) << '"';
    // A failed case's output that is nothing but its report adds nothing to <failure>.
    bool show_output = !outcome.output.empty() &&
                       (outcome.status == CaseStatus::failed ? outcome.output != outcome.failure
                                                             : options_.show_output);
    // The short form is for a case without child elements. An ignored case does not qualify, as it
    // still needs its skipped element.
    if (outcome.status == CaseStatus::passed && !show_output && outcome.leaks.empty()) {
      out_ << "/>\n";
      return;
    }
    out_ << ">\n";
    // Tested before the status, so that a case counted under errors in run_finished is also
    // written as an error, even if its status is failed.
    if (outcome.unfinished) {
      out_ << "      <error message=\"" << xml_escape(first_line(outcome.message), true) << "\">"
           << xml_escape(outcome.failure, false) << "</error>\n";
    } else if (outcome.status == CaseStatus::failed) {
      out_ << "      <failure message=\"" << xml_escape(first_line(outcome.message), true) << "\">"
           << xml_escape(outcome.failure, false) << "</failure>\n";
    } else if (outcome.status == CaseStatus::ignored) {
      out_ << "      <skipped";
      if (!outcome.message.empty()) out_ << " message=\"" << xml_escape(outcome.message, true) << '"';
      out_ << "/>\n";
    }
    if (show_output) out_ << "      <system-out>" << xml_escape(outcome.output, false) << "</system-out>\n";
    // The leak lines as the case's output has them, whether or not that is shown.
    if (!outcome.leaks.empty()) {
      out_ << "      <system-err>";
      // Escaped as text, not as an attribute, so the newline stays raw and each leak has its own
      // line.
      for (const std::string& leak : outcome.leaks) out_ << xml_escape("leaked: " + leak + "\n", false);
      out_ << "</system-err>\n";
    }
    out_ << "    </testcase>\n";
  }

  std::ostream& out_;
  std::ostream& err_;
  ReportOptions options_;
  std::vector<Entry> entries_;
};

}  // namespace

std::string xml_escape(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  // The loop has no increment: decode_utf8_at moves i past what it read, which also lets the
  // continue below skip a character without repeating it.
  for (std::size_t i = 0; i < text.size();) {
    // Ill-formed UTF-8 becomes U+FFFD, one for each maximal subpart.
    char32_t c = common::decode_utf8_at(text, i);
    if (!allowed_in_xml(c)) continue;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      // Escaping this one keeps "]]>" out of element text, where XML forbids it.
      case '>': out += "&gt;"; break;
      // A parser folds a raw CR (and in attributes also LF and tab) away.
      case '\r': out += "&#13;"; break;
      // A quote would end an attribute, as attributes are written in double quotes here; in
      // element text it can stay.
      case '"': out += attribute ? "&quot;" : "\""; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      default: common::append_utf8(out, c);
    }
  }
  return out;
}

namespace detail {

// Both streams are kept by reference and must outlive the reporter.
std::unique_ptr<Reporter> make_junit_reporter(std::ostream& out, std::ostream& err, ReportOptions options) {
  return std::make_unique<JunitReporter>(out, err, std::move(options));
}

}  // namespace detail
}  // namespace runner
