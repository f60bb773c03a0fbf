#pragma once

// Where the runner's text goes: the process's standard streams, which the
// runner's reports, the cases' own output and the daemons they start all
// share, and report files, which nothing else can reach. A write to a
// standard stream goes out whole: stdout and stderr share one lock, so one
// thread's line never tears another's.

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

namespace platform {

// The process's stdout or stderr. A Windows console gets the text as UTF-16
// through WriteConsoleW (its code page is rarely UTF-8); a file or pipe gets
// the UTF-8 bytes as they are.
std::unique_ptr<OutputTarget> standard_stream(StandardStream which);

// A report file at `path` (UTF-8), created or truncated, that no child
// process inherits.
std::expected<std::unique_ptr<OutputTarget>, common::Error> create_report_file(const std::string& path);

}  // namespace platform

// Writes `text` to a standard stream in one piece, under the lock that both
// streams share.
std::expected<void, common::Error> write_console(StandardStream which, std::string_view text);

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

// A buffer over a new report file; the error names the path.
std::expected<std::unique_ptr<OutputBuffer>, common::Error> open_report_file(const std::string& path);

}  // namespace runner
