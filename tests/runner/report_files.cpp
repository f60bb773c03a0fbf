#include "runner/report_files.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>

namespace runner {

namespace {

std::string cannot_open(const common::Error& error) { return "cannot open the report file: " + error.describe(); }

// A stream only knows that it failed; the reason, if one was recorded, is in the buffer beneath
// it.
std::string cannot_write(const std::string& path, const OutputBuffer& buffer) {
  std::string message = "cannot write the report to " + path;
  if (buffer.error()) message += ": " + buffer.error()->describe();
  return message;
}

// Opened, not emptied yet.
std::expected<std::unique_ptr<ReportFile>, std::string> open_file(const std::string& path) {
  std::expected<std::unique_ptr<ReportFile>, common::Error> file = platform::open_report_file(path);
  if (!file) return std::unexpected(cannot_open(file.error()));
  return std::move(*file);
}

std::expected<void, std::string> empty_file(ReportFile& file) {
  if (std::expected<void, common::Error> emptied = file.truncate(); !emptied) {
    return std::unexpected(cannot_open(emptied.error()));
  }
  return {};
}

}  // namespace

// A regular report file kept whole: every event goes to the format's
// reporter, which writes into memory; the file is then replaced by what it
// wrote with the ending a copy of it writes for the cases still unfinished.
struct RunReports::WholeFile final : Reporter {
  WholeFile(std::string path, std::unique_ptr<ReportFile> file, ReportFormat format, ReportOptions options,
            const Selection& selection)
      : path(std::move(path)),
        file(std::move(file)),
        selection(selection),
        inner(make_reporter(format, written, nowhere, std::move(options))),
        start(std::chrono::steady_clock::now()) {}

  void run_started(std::size_t case_count) override {
    inner->run_started(case_count);
    started_run = true;
    publish();
  }
  void case_started(const CaseDescriptor& descriptor) override {
    inner->case_started(descriptor);
    started.push_back(&descriptor);
    publish();
  }
  void case_running_long(const CaseDescriptor& descriptor, std::chrono::milliseconds threshold) override {
    inner->case_running_long(descriptor, threshold);
    publish();
  }
  void case_note(const CaseDescriptor& descriptor, const std::string& text) override {
    inner->case_note(descriptor, text);
    publish();
  }
  void case_finished(const CaseDescriptor& descriptor, const CaseOutcome& outcome) override {
    inner->case_finished(descriptor, outcome);
    finished.push_back(&descriptor);
    switch (outcome.status) {
      case CaseStatus::passed: ++so_far.passed; break;
      case CaseStatus::failed: ++so_far.failed; break;
      case CaseStatus::ignored: ++so_far.ignored; break;
    }
    publish();
  }
  void run_finished(const RunSummary& summary) override {
    inner->run_finished(summary);
    over = true;
    publish();
  }

  // The document as it would stand if the run ended now.
  std::string document() const {
    std::string text = written.str();
    if (over) return text;
    std::ostringstream ending;
    std::unique_ptr<Reporter> copy = inner->clone_onto(ending);
    if (!copy) return text;
    if (!started_run) copy->run_started(selection.cases.size());
    RunSummary summary = so_far;
    for (const SelectedCase& selected : selection.cases) {
      const CaseDescriptor& descriptor = *selected.descriptor;
      if (std::find(finished.begin(), finished.end(), &descriptor) != finished.end()) continue;
      CaseOutcome outcome = unfinished_outcome(selected, std::find(started.begin(), started.end(), &descriptor) !=
                                                             started.end());
      ++(outcome.status == CaseStatus::ignored ? summary.ignored : summary.failed);
      copy->case_finished(descriptor, outcome);
    }
    summary.filtered_out = selection.filtered_out;
    summary.exec_time = std::chrono::steady_clock::now() - start;
    summary.ended_early = true;
    copy->run_finished(summary);
    return text + ending.str();
  }

  static CaseOutcome unfinished_outcome(const SelectedCase& selected, bool was_started) {
    CaseOutcome outcome;
    if (!selected.run) {
      outcome.status = CaseStatus::ignored;
      outcome.message = selected.descriptor->ignore_message.value_or("");
      return outcome;
    }
    outcome.status = CaseStatus::failed;
    outcome.unfinished = true;
    outcome.message = was_started ? "the run was ended before the case finished"
                                  : "the run was ended before the case started";
    outcome.failure = "note: " + outcome.message + "\n";
    outcome.output = outcome.failure;
    return outcome;
  }

  // A failed replacement stops the file's updates: the run says so at its end.
  void publish() {
    if (error) return;
    if (std::expected<void, common::Error> replaced = file->replace(document()); !replaced) error = replaced.error();
  }

  std::string path;
  std::unique_ptr<ReportFile> file;
  const Selection& selection;
  std::ostringstream written;
  std::ostream nowhere{nullptr};
  std::unique_ptr<Reporter> inner;
  std::chrono::steady_clock::time_point start;
  std::vector<const CaseDescriptor*> started;
  std::vector<const CaseDescriptor*> finished;
  RunSummary so_far;
  bool started_run = false;
  bool over = false;
  std::optional<common::Error> error;
};

// The stream keeps a plain pointer to its buffer. Both live on the heap, so moving the entry, or
// growing `files_` for the second file, leaves that pointer and the returned reference valid.
std::ostream& RunReports::add_file(const std::string& path, std::unique_ptr<ReportFile> file) {
  File entry{path, report_file_buffer(std::move(file)), nullptr};
  entry.stream = std::make_unique<std::ostream>(entry.buffer.get());
  files_.push_back(std::move(entry));
  return *files_.back().stream;
}

namespace {

struct Opened {
  std::string path;
  std::unique_ptr<ReportFile> file;
  ReportFormat format;
};

// Opens (creates) every report file and checks that they are apart: each
// later one against every one before it. The paths in the message are as given.
std::expected<std::vector<Opened>, std::string> open_all(const Settings& settings,
                                                         const std::vector<std::string>& more_junit) {
  struct Wanted {
    std::string option;
    std::string path;
    ReportFormat format;
  };
  std::vector<Wanted> wanted;
  if (settings.logfile) wanted.push_back({"--logfile", *settings.logfile, settings.format});
  if (settings.junit) wanted.push_back({"--junit", *settings.junit, ReportFormat::junit});
  for (const std::string& path : more_junit) wanted.push_back({"XML_OUTPUT_FILE", path, ReportFormat::junit});

  std::vector<Opened> opened;
  std::vector<std::string> options;
  for (const Wanted& w : wanted) {
    // Compared before this one is opened, through a handle that takes no
    // part in sharing: on Windows a second open of a file already open for
    // writing fails for sharing before it could be told to be the same file.
    // Earlier files are open (created) already, so two spellings of a path
    // that did not exist are caught as well as two links to one file.
    std::optional<FileIdentity> identity = platform::file_identity(w.path);
    bool duplicate = false;
    for (std::size_t i = 0; i < opened.size() && identity; ++i) {
      if (opened[i].file->identity() != identity) continue;
      // A JUnit document asked for twice is written once.
      if (w.format == ReportFormat::junit && opened[i].format == ReportFormat::junit && options[i] != "--logfile") {
        duplicate = true;
        break;
      }
      return std::unexpected("'" + options[i] + " " + opened[i].path + "' and '" + w.option + " " + w.path +
                             "' name the same file");
    }
    if (duplicate) continue;
    auto file = open_file(w.path);
    if (!file) return std::unexpected(file.error());
    opened.push_back({w.path, std::move(*file), w.format});
    options.push_back(w.option);
  }
  return opened;
}

}  // namespace

std::expected<std::unique_ptr<RunReports>, std::string> RunReports::open(const Settings& settings,
                                                                         const std::vector<std::string>& more_junit,
                                                                         const Selection& selection, std::ostream& out,
                                                                         std::ostream& err, ReportOptions options,
                                                                         std::ostream* annotations_out) {
  std::expected<std::vector<Opened>, std::string> opened = open_all(settings, more_junit);
  if (!opened) return std::unexpected(opened.error());

  std::unique_ptr<RunReports> reports(new RunReports);
  ReportOptions file_options = options;
  file_options.color = false;
  file_options.show_starts = false;
  std::vector<std::unique_ptr<Reporter>> reporters;
  reporters.push_back(make_reporter(settings.logfile ? ReportFormat::pretty : settings.format, out, err, options));
  if (annotations_out) reporters.push_back(make_github_reporter(*annotations_out));
  // Accepted all: now, and only now, each file is emptied or given its first whole document.
  for (Opened& file : *opened) {
    if (file.file->is_regular()) {
      auto whole = std::make_unique<WholeFile>(file.path, std::move(file.file), file.format, file_options, selection);
      whole->publish();
      if (whole->error) return std::unexpected(cannot_open(*whole->error));
      reports->whole_files_.push_back(whole.get());
      reporters.push_back(std::move(whole));
      continue;
    }
    if (auto emptied = empty_file(*file.file); !emptied) return std::unexpected(emptied.error());
    std::ostream& stream = reports->add_file(file.path, std::move(file.file));
    // The JUnit file's notices of long cases are the console report's already.
    reporters.push_back(make_reporter(file.format, stream, reports->nowhere_, file_options));
  }
  reports->reporter_ = make_reporter_group(std::move(reporters));
  return reports;
}

std::optional<std::string> RunReports::finish() {
  for (File& file : files_) {
    file.stream->flush();
    if (!*file.stream) return cannot_write(file.path, *file.buffer);
  }
  for (const WholeFile* file : whole_files_) {
    if (file->error) return "cannot write the report to " + file->path + ": " + file->error->describe();
  }
  return std::nullopt;
}

// Only the log path matters for a listing, so no second file has to be told apart from it before
// it is emptied.
std::expected<void, std::string> write_requested_listing(const Settings& settings, const Selection& selection,
                                                         std::ostream& out) {
  if (!settings.logfile) {
    write_listing(out, selection, settings.format);
    return {};
  }
  std::expected<std::unique_ptr<ReportFile>, std::string> opened = open_file(*settings.logfile);
  if (!opened) return std::unexpected(opened.error());
  if (auto emptied = empty_file(**opened); !emptied) return std::unexpected(emptied.error());
  std::unique_ptr<OutputBuffer> buffer = report_file_buffer(std::move(*opened));
  std::ostream file(buffer.get());
  write_listing(file, selection, settings.format);
  // Both forms of the listing end with a flush, so the stream's state already covers the last
  // bytes. The buffer is still alive here to give the reason.
  if (!file) return std::unexpected(cannot_write(*settings.logfile, *buffer));
  return {};
}

}  // namespace runner
