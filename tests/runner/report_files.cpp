/*
 * Opens the report files of a run, connects them to reporters, and tells at the end whether the
 * writing worked. Opening has two stages: the files are first opened with their content kept and
 * compared with each other, and only then emptied, so that a refused pair loses no earlier report.
 * From then on events pass from the group to the reporters and through their streams into the file
 * buffers. finish() belongs after the last event, because the junit document is not written before
 * run_finished. Errors travel back as finished messages.
 */
#include "runner/report_files.hpp"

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

// Two reports written into one file would make both unreadable. The log is
// open (created) already, so two spellings of a path that did not exist are
// caught as well as two links to one file.
std::expected<void, std::string> check_apart(const ReportFile& log, const std::string& log_path,
                                             const std::string& junit_path) {
  // Without an identity for the log there is nothing to compare, and the two paths count as
  // different files.
  std::optional<FileIdentity> log_identity = log.identity();
  if (log_identity && platform::file_identity(junit_path) == log_identity) {
    return std::unexpected("'--logfile " + log_path + "' and '--junit " + junit_path + "' name the same file");
  }
  return {};
}

}  // namespace

// The stream keeps a plain pointer to its buffer. Both live on the heap, so moving the entry, or
// growing `files_` for the second file, leaves that pointer and the returned reference valid.
std::ostream& RunReports::add_file(const std::string& path, std::unique_ptr<ReportFile> file) {
  File entry{path, report_file_buffer(std::move(file)), nullptr};
  entry.stream = std::make_unique<std::ostream>(entry.buffer.get());
  files_.push_back(std::move(entry));
  return *files_.back().stream;
}

std::expected<std::unique_ptr<RunReports>, std::string> RunReports::open(const Settings& settings, std::ostream& out,
                                                                         std::ostream& err, ReportOptions options) {
  std::unique_ptr<ReportFile> log;
  std::unique_ptr<ReportFile> junit;
  if (settings.logfile) {
    auto opened = open_file(*settings.logfile);
    if (!opened) return std::unexpected(opened.error());
    log = std::move(*opened);
  }
  if (settings.junit) {
    // The log must be open at this point and the junit file not yet: the check takes the log's
    // identity from the open file and the other from its path.
    if (log) {
      if (auto apart = check_apart(*log, *settings.logfile, *settings.junit); !apart) {
        return std::unexpected(apart.error());
      }
    }
    auto opened = open_file(*settings.junit);
    if (!opened) return std::unexpected(opened.error());
    junit = std::move(*opened);
  }
  // A null pointer stands for an option that was not given. Neither file is touched until both
  // have been opened.
  for (ReportFile* file : {log.get(), junit.get()}) {
    if (file == nullptr) continue;
    if (auto emptied = empty_file(*file); !emptied) return std::unexpected(emptied.error());
  }

  // The constructor is private, so make_unique cannot be used. The object stays at one address
  // because reporters keep references to `nowhere_`, and `reporter_` is declared last so that it
  // is destroyed before the streams it writes to.
  std::unique_ptr<RunReports> reports(new RunReports);
  ReportOptions file_options = options;
  // Without show_starts a pretty log gets each case's line whole, when the case finishes.
  file_options.color = false;
  file_options.show_starts = false;
  std::vector<std::unique_ptr<Reporter>> reporters;
  // With --logfile and the json format, for example, the console shows the pretty report and the
  // file receives the json events. Without a log file the console takes the format itself.
  if (log) {
    std::ostream& log_stream = reports->add_file(*settings.logfile, std::move(log));
    reporters.push_back(make_reporter(ReportFormat::pretty, out, err, options));
    // `nowhere_` has no buffer and discards what is written to it. A junit log would otherwise
    // repeat on `err` the notices that the pretty console report already gives.
    reporters.push_back(make_reporter(settings.format, log_stream, reports->nowhere_, file_options));
  } else {
    reporters.push_back(make_reporter(settings.format, out, err, options));
  }
  if (junit) {
    std::ostream& junit_stream = reports->add_file(*settings.junit, std::move(junit));
    // Its notices of long cases are the console report's already.
    reporters.push_back(make_reporter(ReportFormat::junit, junit_stream, reports->nowhere_, file_options));
  }
  reports->reporter_ = make_reporter_group(std::move(reporters));
  return reports;
}

std::optional<std::string> RunReports::finish() {
  for (File& file : files_) {
    // A stream stays failed once a write has failed, so this also catches errors from earlier in
    // the run. The first file that fails decides the message.
    file.stream->flush();
    if (!*file.stream) return cannot_write(file.path, *file.buffer);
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
