// GitHub Actions' annotations: a workflow command per failure and per leak,
// which the job's page shows beside the source line.

#include "runner/report_parts.hpp"

namespace runner {

namespace {

// Turns each finished case into workflow command lines: an error for a failure, a warning for each
// leak. The other events it overrides write nothing, and no state is kept between cases, so a
// case's lines depend on its outcome alone.
class GithubReporter final : public Reporter {
 public:
  explicit GithubReporter(std::ostream& out) : out_(out) {}

  void run_started(std::size_t) override {}
  void case_started(const CaseDescriptor&) override {}
  void case_running_long(const CaseDescriptor&, std::chrono::milliseconds) override {}
  void run_finished(const RunSummary&) override {}

  void case_finished(const CaseDescriptor& descriptor, const CaseOutcome& outcome) override {
    if (outcome.status == CaseStatus::failed) {
      // A failure that no check raised (an interrupt) stands at the case's name.
      FailurePlace place = outcome.place.value_or(
          FailurePlace{std::string(descriptor.source_path), descriptor.start_line, descriptor.start_col});
      write("error", place, descriptor.name, outcome.message);
    }
    for (const std::string& leak : outcome.leaks) {
      // A leak is a plain string with no place of its own, so it takes the case's start. A failed
      // case with two leaks gives one error line and two warnings; a passed case with a leak still
      // gets its warning.
      write("warning",
            FailurePlace{std::string(descriptor.source_path), descriptor.start_line, descriptor.start_col},
            descriptor.name, "leaked: " + leak);
    }
    out_.flush();
  }

 private:
  void write(std::string_view command, const FailurePlace& place, std::string_view name, std::string_view message) {
    out_ << "::" << command << " file=" << github_escape(place.file, true) << ",line=" << place.line
         << ",col=" << place.column << ",title=" << github_escape(name, true) << "::"
         << github_escape(message, false) << '\n';
  }

  std::ostream& out_;
};

}  // namespace

// Works in one pass, so the percent signs it adds are not escaped again. Colons and commas delimit
// a command's properties and are escaped only there: "a:b,5%" becomes "a%3Ab%2C5%25" as a
// property, but "a:b,5%25" as a message.
std::string github_escape(std::string_view text, bool property) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '%': out += "%25"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      case ':': out += property ? "%3A" : ":"; break;
      case ',': out += property ? "%2C" : ","; break;
      default: out += c;
    }
  }
  return out;
}

std::unique_ptr<Reporter> make_github_reporter(std::ostream& out) { return std::make_unique<GithubReporter>(out); }

}  // namespace runner
