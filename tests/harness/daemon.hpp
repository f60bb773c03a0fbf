#pragma once

// Daemon operations used by the cases. Failures that the cases report go
// through the runner's checks (they throw); clean-up results are ignored.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "harness/cleanup/cleanup.hpp"
#include "harness/home_directory.hpp"
#include "harness/process/process.hpp"
#include "harness/readiness/readiness.hpp"

namespace harness {

// The daemon executable fixed at build time (CMake cache variable KYR_DAEMON_EXE).
const std::filesystem::path& daemon_exe_path();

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

// How long a status probe or a tree kill may run before it is ended with
// everything it started.
inline constexpr std::chrono::milliseconds child_time_limit{30'000};

// How much of each stream of a status probe or a tree kill is kept, at its
// start and at its end: enough for any report, flat however much it prints.
inline constexpr std::size_t kept_output = 32 * 1024;

// Runs "daemon" "status" with KYR_HOME=home; true when its stdout (decoded as
// UTF-8, invalid sequences as U+FFFD) contains "daemon: running", looked for as
// it arrives. Fails the case with "run kyr daemon status: <error>" when the
// command cannot be run, or "run kyr daemon status: still running after 30 s;
// ended" when it does not end within child_time_limit.
bool daemon_reports_running(const std::filesystem::path& daemon_exe, const std::filesystem::path& home,
                            std::source_location where = std::source_location::current());

// What one tree kill came to, for a give-up to tell. The cases never judge it.
struct TreeKill {
  enum class Kind {
    ran,              // taskkill ran to its end
    not_started,      // taskkill could not be started
    ended_at_limit,   // taskkill was ended at child_time_limit
    not_the_daemons,  // the pid was not the daemon's, and was not given to taskkill
  };
  Kind kind = Kind::ran;
  Pid pid = 0;
  ExitCode exit_code = 0;  // ran
  std::string first_lines; // ran: the start of what it wrote
  std::string error;       // not_started: why
  Lineage lineage = Lineage::descendant;  // not_the_daemons: what the pid was

  // "taskkill /PID 4242 /F /T exited with code 0: SUCCESS: ...", "... could not be started: ...", ...
  std::string describe() const;
};

// Runs `taskkill /PID <pid> /F /T` to completion, ended with what it started
// at child_time_limit; output captured and dropped but for its first lines.
TreeKill kill_process_tree(Pid pid, std::source_location where = std::source_location::current());

// kill_process_tree for a pid proved, right before, to be a running process
// of the daemon's tree (not the broker itself); any other pid is left alone.
TreeKill kill_daemon_tree(const DaemonProcess& daemon, Pid pid,
                          std::source_location where = std::source_location::current());

// Writes to the case's output, before a give-up's failure, what was seen: the
// broker (running, or how it ended), the readiness file (its state, and
// whether it names `old_pid`), and the last tree kill's outcome.
void tell_what_was_seen(DaemonProcess& daemon, const ReadinessFile& readiness_file, std::optional<Pid> old_pid,
                        const std::optional<TreeKill>& last_kill);

// Terminate, then wait for the exit; both results ignored.
void stop_daemon(DaemonProcess& daemon);

// After stop_daemon: ends what the daemon of `home` left behind, and reports
// each as leaked (a leak alone does not fail the case).
void end_and_report_leaks(const std::filesystem::path& home);

}  // namespace harness
