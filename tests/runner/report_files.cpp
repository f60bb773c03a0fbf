#include "runner/report_files.hpp"

namespace runner {

namespace {

std::string cannot_open(const common::Error& error) { return "cannot open the report file: " + error.describe(); }

std::string cannot_write(const std::string& path, const OutputBuffer& buffer) {
  std::string message = "cannot write the report to " + path;
  if (buffer.error()) message += ": " + buffer.error()->describe();
  return message;
}

}  // namespace

std::expected<std::ostream*, std::string> RunReports::add_file(const std::string& path) {
  std::expected<std::unique_ptr<OutputBuffer>, common::Error> buffer = open_report_file(path);
  if (!buffer) return std::unexpected(cannot_open(buffer.error()));
  File file{path, std::move(*buffer), nullptr};
  file.stream = std::make_unique<std::ostream>(file.buffer.get());
  files_.push_back(std::move(file));
  return files_.back().stream.get();
}

std::expected<std::unique_ptr<RunReports>, std::string> RunReports::open(const Settings& settings, std::ostream& out,
                                                                         std::ostream& err, ReportOptions options) {
  std::unique_ptr<RunReports> reports(new RunReports);
  ReportOptions file_options = options;
  file_options.color = false;
  file_options.show_starts = false;
  std::vector<std::unique_ptr<Reporter>> reporters;

  if (settings.logfile) {
    std::expected<std::ostream*, std::string> log = reports->add_file(*settings.logfile);
    if (!log) return std::unexpected(log.error());
    reporters.push_back(make_reporter(ReportFormat::pretty, out, err, options));
    reporters.push_back(make_reporter(settings.format, **log, reports->nowhere_, file_options));
  } else {
    reporters.push_back(make_reporter(settings.format, out, err, options));
  }
  if (settings.junit) {
    std::expected<std::ostream*, std::string> junit = reports->add_file(*settings.junit);
    if (!junit) return std::unexpected(junit.error());
    // Its notices of long cases are the console report's already.
    reporters.push_back(make_reporter(ReportFormat::junit, **junit, reports->nowhere_, file_options));
  }
  reports->reporter_ = make_reporter_group(std::move(reporters));
  return reports;
}

std::optional<std::string> RunReports::finish() {
  for (File& file : files_) {
    file.stream->flush();
    if (!*file.stream) return cannot_write(file.path, *file.buffer);
  }
  return std::nullopt;
}

std::expected<void, std::string> write_requested_listing(const Settings& settings, const Selection& selection,
                                                         std::ostream& out) {
  if (!settings.logfile) {
    write_listing(out, selection, settings.format);
    return {};
  }
  std::expected<std::unique_ptr<OutputBuffer>, common::Error> buffer = open_report_file(*settings.logfile);
  if (!buffer) return std::unexpected(cannot_open(buffer.error()));
  std::ostream file(buffer->get());
  write_listing(file, selection, settings.format);
  if (!file) return std::unexpected(cannot_write(*settings.logfile, **buffer));
  return {};
}

}  // namespace runner
