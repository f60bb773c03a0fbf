#pragma once

// Where the runner's text goes: the process's standard streams, which the
// runner's reports, the cases' own output and the daemons they start all
// share, and report files, which nothing else can reach. A write to a
// standard stream goes out whole: stdout and stderr share one lock, so one
// thread's line never tears another's.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace runner {

enum class StandardStream { out, err };

// A descriptor or handle that the runner writes text (UTF-8) to.
class OutputTarget {
 public:
  virtual ~OutputTarget() = default;
  // Writes all of `text`, or fails with the system's error.
  virtual std::expected<void, common::Error> write(std::string_view text) = 0;
};

// Which file a path leads to: device and inode on POSIX, volume serial number
// and file index on Windows. Two names of one file have the same identity.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A report file, open for writing but not emptied yet: the run first makes
// sure that no two reports share a file, so that a refused run leaves an
// existing report as it was.
class ReportFile : public OutputTarget {
 public:
  // Nullopt when the system cannot tell (the Windows null device).
  virtual std::optional<FileIdentity> identity() const = 0;
  // Empties the file. A pipe or device is left as it is, as opening with
  // truncation would leave it.
  virtual std::expected<void, common::Error> truncate() = 0;
  // A file on disk, which can be replaced whole; not a pipe or a device.
  virtual bool is_regular() const = 0;
  // Puts `document` in the file's place at once: written to a new file
  // beside it, then renamed over it, so that a reader (or a run ended by
  // SIGKILL) only ever finds one whole document. Through a symbolic link the
  // link's target is replaced, not the link; the file keeps its mode. The
  // opened file is let go at the first call.
  virtual std::expected<void, common::Error> replace(std::string_view document) = 0;
};

namespace platform {

// The process's stdout or stderr. A Windows console gets the text as UTF-16
// through WriteConsoleW (its code page is rarely UTF-8); a file or pipe gets
// the UTF-8 bytes as they are. A missing standard handle on Windows is the
// null device: what goes there is lost, and the write succeeds.
std::unique_ptr<OutputTarget> standard_stream(StandardStream which);

// The report file at `path` (UTF-8), created when missing but not truncated,
// that no child process inherits.
std::expected<std::unique_ptr<ReportFile>, common::Error> open_report_file(const std::string& path);

// The identity of the file that `path` leads to, links followed; nullopt when
// there is none, or when the system cannot tell (opening it then says why).
std::optional<FileIdentity> file_identity(const std::string& path);

// Creates the file at `path` when missing, leaving what it holds: a sign for
// the program that started the run.
std::expected<void, common::Error> touch_file(const std::string& path);

// Removes the file at `path`; one already gone is no error.
std::expected<void, common::Error> remove_file(const std::string& path);

}  // namespace platform

// Writes `text` to a standard stream in one piece, under the lock that both
// streams share. A status line on the terminal is taken away first and
// drawn again below the text once stdout is at the start of a line.
std::expected<void, common::Error> write_console(StandardStream which, std::string_view text);

// Shows `text` (one line, escape-free) as the status line at the bottom of
// the terminal on stdout, in place of the one shown; empty takes it away.
// Only for a stdout that is a terminal which knows ANSI escapes.
void show_status_line(std::string text);

// A stream buffer that collects what is written and hands it on whole at
// each flush. A failed write leaves it failed for good: sync() and every
// later write report failure, so an ostream over it goes bad, and error()
// keeps the system's reason (a closed pipe, a full disk).
class OutputBuffer final : public std::streambuf {
 public:
  using Sink = std::function<std::expected<void, common::Error>(std::string_view)>;
  explicit OutputBuffer(Sink sink);

  bool failed() const { return error_.has_value(); }
  const std::optional<common::Error>& error() const { return error_; }

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  Sink sink_;
  std::string pending_;
  std::optional<common::Error> error_;
};

// The runner's own buffer over stdout or stderr: through write_console, so
// its flushes never split a case's line. Lives as long as the process.
OutputBuffer& console_buffer(StandardStream which);

// A buffer over a report file, which it keeps open.
std::unique_ptr<OutputBuffer> report_file_buffer(std::unique_ptr<ReportFile> file);

}  // namespace runner
