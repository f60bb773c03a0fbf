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

// One status probe as a failed check tells it: the answer, how the command
// ended and the start of what it wrote.
struct StatusProbe {
  bool running = false;
  ExitCode exit_code = 0;
  std::string out;  // as kept (kept_output)
  std::string err;

  // "kyr daemon status exited with code 3", then its first lines of stdout
  // and stderr, bounded and escaped, each under a heading of its own.
  std::string describe() const;
};

// daemon_reports_running, with what was seen.
StatusProbe probe_status(const std::filesystem::path& daemon_exe, const std::filesystem::path& home,
                         std::source_location where = std::source_location::current());

// What one tree kill came to, for a give-up to tell. The cases never judge it.
struct TreeKill {
  enum class Kind {
    ran,              // taskkill ran to its end
    not_started,      // taskkill could not be started
    ended_at_limit,   // taskkill was ended at child_time_limit
    not_the_daemons,  // the pid was not the daemon's, and was not given to taskkill
    broker_ended,     // the broker had ended, so no pid could be proved the daemon's
    not_judged,       // the process table could not be read: not given to taskkill
  };
  Kind kind = Kind::ran;
  Pid pid = 0;
  ExitCode exit_code = 0;  // ran
  std::string first_lines; // ran: the start of what it wrote
  std::string error;       // not_started, not_judged: why
  Lineage lineage = Lineage::descendant;  // not_the_daemons: what the pid was
  StillRunning broker;     // broker_ended: how it ended
  bool survived = false;
  std::string unconfirmed;  // ran: whether the pid ended afterwards could not be told, and why   // ran: taskkill said it ended the tree, but the pid still ran

  // The harness's own failure in this kill, if it had one: taskkill could
  // not be started, the pid could not be judged, or it still ran after
  // taskkill had said it ended it. A taskkill that ran and failed is not one.
  std::optional<std::string> harness_failure() const;

  // "taskkill /PID 4242 /F /T exited with code 0: SUCCESS: ...", "... could not be started: ...", ...
  std::string describe() const;
};

// Runs `taskkill /PID <pid> /F /T` to completion, ended with what it started
// at child_time_limit; output captured and dropped but for its first lines.
TreeKill kill_process_tree(Pid pid, std::source_location where = std::source_location::current());
// The same, telling taskkill who the process must be (HeldProcess::identity_for_tree_kill).
TreeKill kill_process_tree(Pid pid, std::vector<EnvVar> identity, std::source_location where);

// kill_process_tree for a pid proved, right before, to be a running process
// of the daemon's tree (not the broker itself), and held from that proof
// until taskkill has returned (HeldProcess), so that no process that takes
// over its pid meanwhile can be killed in its place; any other pid is left
// alone.
TreeKill kill_daemon_tree(DaemonProcess& daemon, Pid pid,
                          std::source_location where = std::source_location::current());

// What a failed check or a give-up saw, written under its failure report.
// A pid's lineage in words, after "pid N" or "which": "is not a running
// process", "is the broker itself", "is not a process of the daemon under
// test". One wording for the cases' messages and the lines of the tear-down.
std::string lineage_words(Lineage lineage);

struct Evidence {
  std::optional<Pid> old_pid;           // the readiness file is told as naming it or not
  const TreeKill* last_kill = nullptr;  // none yet
  const StatusProbe* last_status = nullptr;
};

// What was seen, for the lines under a failure: the broker (running, or how
// it ended), the readiness file (its state, and whether it still names the
// first brain once that was killed), the last tree kill's outcome and, when
// there was one, the last status probe's exit and first lines. `heading` is
// the first line; every line ends in a line break.
std::string what_was_seen(std::string_view heading, DaemonProcess& daemon, const ReadinessFile& readiness_file,
                          const Evidence& evidence);

// How long stop_daemon waits for the broker's exit after terminating it.
inline constexpr std::chrono::milliseconds stop_time_limit{30'000};

// Terminate, then wait for the exit for at most stop_time_limit; both
// results ignored, but a broker that has not ended by then is said in the
// case's output, with what was tried, and left for the run's end.
void stop_daemon(DaemonProcess& daemon);

// After stop_daemon: ends what the daemon of `home` left behind, and reports
// each as leaked (a leak alone does not fail the case).
void end_and_report_leaks(const std::filesystem::path& home);

}  // namespace harness
