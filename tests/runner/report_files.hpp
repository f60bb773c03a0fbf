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
  //
  // A regular file is whole at every moment: after each event it is
  // replaced by the whole document so far, with an ending that reports the
  // unfinished cases of `selection` as ended before they finished (a run
  // killed outright leaves it so). A pipe or device gets the report as it
  // is written. `more_junit` names further JUnit documents (Bazel's
  // XML_OUTPUT_FILE); one that is the --junit file is written once.
  // `annotations`: GitHub's workflow commands on `annotations_out`.
  static std::expected<std::unique_ptr<RunReports>, std::string> open(const Settings& settings,
                                                                      const std::vector<std::string>& more_junit,
                                                                      const Selection& selection, std::ostream& out,
                                                                      std::ostream& err, ReportOptions options,
                                                                      std::ostream* annotations_out);

  Reporter& reporter() { return *reporter_; }

  // Flushes the files; the message for stderr when one could not be written.
  std::optional<std::string> finish();

 private:
  struct File {
    std::string path;
    std::unique_ptr<OutputBuffer> buffer;
    std::unique_ptr<std::ostream> stream;
  };
  struct WholeFile;

  RunReports() = default;
  std::ostream& add_file(const std::string& path, std::unique_ptr<ReportFile> file);

  std::vector<File> files_;
  std::vector<WholeFile*> whole_files_;  // owned by reporter_
  std::ostream nowhere_{nullptr};
  std::unique_ptr<Reporter> reporter_;
};

// The listing, into the --logfile when one is given, else to `out`; the error
// is the message for stderr.
std::expected<void, std::string> write_requested_listing(const Settings& settings, const Selection& selection,
                                                         std::ostream& out);

}  // namespace runner
