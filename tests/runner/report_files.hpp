#pragma once

// The reports of one run and where they go: the console (stdout, which the
// daemons a case starts share), and the files of --logfile and --junit, which
// only the runner writes to.

#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runner/output.hpp"
#include "runner/report.hpp"
#include "runner/selection.hpp"
#include "runner/settings.hpp"

namespace runner {

class RunReports {
 public:
  // Opens the report files before any case starts, and empties them only
  // once they are known to be two files: --logfile and --junit naming one
  // file (by identity, whatever the spelling) are refused. The console gets
  // the report in --format, or the pretty one when --logfile takes that
  // format. `options.color` is the console's; files get no colour. The error
  // is the message for stderr.
  static std::expected<std::unique_ptr<RunReports>, std::string> open(const Settings& settings, std::ostream& out,
                                                                      std::ostream& err, ReportOptions options);

  Reporter& reporter() { return *reporter_; }

  // Flushes the files; the message for stderr when one could not be written.
  std::optional<std::string> finish();

 private:
  struct File {
    std::string path;
    std::unique_ptr<OutputBuffer> buffer;
    std::unique_ptr<std::ostream> stream;
  };

  RunReports() = default;
  std::ostream& add_file(const std::string& path, std::unique_ptr<ReportFile> file);

  std::vector<File> files_;
  std::ostream nowhere_{nullptr};
  std::unique_ptr<Reporter> reporter_;
};

// The listing, into the --logfile when one is given, else to `out`; the error
// is the message for stderr.
std::expected<void, std::string> write_requested_listing(const Settings& settings, const Selection& selection,
                                                         std::ostream& out);

}  // namespace runner
