#pragma once

// Daemon operations used by the cases. Failures that the cases report go
// through the runner's checks (they throw); clean-up results are ignored.

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "harness/cleanup.hpp"
#include "harness/process.hpp"

namespace harness {

// The daemon executable fixed at build time (CMake cache variable KYR_DAEMON_EXE).
const std::filesystem::path& daemon_exe_path();

// A new, empty directory with a unique name in the system's temporary
// directory (TMPDIR honoured on POSIX; mode 0700). Removed with everything in
// it when the owner goes, every error ignored. On the clean-up list while it
// exists, so that an interrupt removes it too.
class HomeDirectory {
 public:
  static std::expected<HomeDirectory, Error> create();
  HomeDirectory(HomeDirectory&&) noexcept;
  HomeDirectory& operator=(HomeDirectory&&) noexcept;
  ~HomeDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit HomeDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The started `daemon run` process, the broker, with its place on the
// clean-up list. Releasing it closes its handles only, as for any started
// process; a daemon left running stays listed, for an interrupt to end.
class DaemonProcess : public StartedProcess {
 public:
  DaemonProcess() = default;
  DaemonProcess(StartedProcess process, cleanup::ProcessEntry entry)
      : StartedProcess(std::move(process)), entry_(std::move(entry)) {}

 private:
  cleanup::ProcessEntry entry_;
};

// Starts "daemon" "run" with KYR_HOME=home and the inherited streams; fails the
// case with "spawn kyr daemon run: <error>".
// Failure reports name `where`, the caller's line, as the place of the failure.
DaemonProcess start_daemon(const std::filesystem::path& daemon_exe, const std::filesystem::path& home,
                           std::source_location where = std::source_location::current());

// Runs "daemon" "status" with KYR_HOME=home; true when its stdout (decoded as
// UTF-8, invalid sequences as U+FFFD) contains "daemon: running". Fails the
// case with "run kyr daemon status: <error>" when the command cannot be run.
bool daemon_reports_running(const std::filesystem::path& daemon_exe, const std::filesystem::path& home,
                            std::source_location where = std::source_location::current());

// Runs `taskkill /PID <pid> /F /T` to completion; output captured and dropped,
// every outcome ignored.
void kill_process_tree(Pid pid, std::source_location where = std::source_location::current());

// Terminate, then wait for the exit; both results ignored.
void stop_daemon(DaemonProcess& daemon);

}  // namespace harness
