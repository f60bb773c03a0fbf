#pragma once

// The process layer: one interface, implemented in process_posix.cpp and
// process_win32.cpp. Every creation of a child, in either operation, passes
// through one program-wide child-creation lock, held from making the child's
// first standard handle until the child's copies are closed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "harness/process/command.hpp"
#include "harness/pid.hpp"

namespace harness {

// The Windows exit code. On POSIX the exit status; a death by a signal reads as
// 128 + the signal, except terminate's own SIGKILL, which reads as 1 as
// TerminateProcess(process, 1) would.
using ExitCode = std::uint32_t;

// Outcome of the non-blocking still-running test.
enum class RunState { not_exited, exited, query_failed };
struct StillRunning {
  RunState state = RunState::query_failed;
  ExitCode exit_code = 0;  // valid when state == exited
  int signal = 0;          // POSIX: the signal that ended it, when one did (exit_code is then 128 + it)
};

// "running", "exited with code 7", "ended by signal 9 (SIGKILL)", or why it is not known.
std::string describe(const StillRunning& state);

// How a pid stands to a started process.
enum class Lineage {
  descendant,  // a running process that it started, or that one of those started
  itself,      // the started process itself
  stranger,    // a running process outside its tree
  gone,        // no running process has that pid
};

// A process of a started process's tree, held from its check until this is
// let go, so that its pid cannot pass to another process meanwhile: on
// Windows its handle is held open; on Linux its pidfd is held and the process
// stopped through it (it cannot end by itself while stopped, and a tree kill
// ends a stopped process too). Letting go continues it, should it still run.
// Move-only.
class HeldProcess {
 public:
  HeldProcess();
  HeldProcess(HeldProcess&&) noexcept;
  HeldProcess& operator=(HeldProcess&&) noexcept;
  ~HeldProcess();

  Pid pid() const;
  // Whether it has ended, waiting at most `grace` for that (a killed process
  // is gone a moment after its killer returns). Never ended when empty; an
  // error when the wait itself failed, which tells nothing either way.
  std::expected<bool, Error> ended_within(std::chrono::milliseconds grace) const;
  // Variables for the environment of a tree kill of this pid, so that it
  // ends no other process that took the pid meanwhile (see held_identity).
  std::vector<EnvVar> identity_for_tree_kill() const;

  struct Impl;
  explicit HeldProcess(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// How a pid stands to a started process and, for a descendant, the process held.
struct HeldLineage {
  Lineage lineage = Lineage::gone;
  HeldProcess held;  // lineage == descendant only
};

// A child started without waiting. Move-only; destruction releases it (handles
// closed; the process is neither terminated nor awaited).
class StartedProcess {
 public:
  StartedProcess();
  StartedProcess(StartedProcess&&) noexcept;
  StartedProcess& operator=(StartedProcess&&) noexcept;
  ~StartedProcess();

  Pid pid() const;
  // Never blocks.
  StillRunning still_running();
  // Ends the process with exit code 1 (SIGKILL on POSIX); does not wait. An
  // already ended process is no error.
  std::expected<void, Error> terminate();
  // Blocks without limit until the process has ended; its exit code.
  std::expected<ExitCode, Error> wait_for_exit();
  // As wait_for_exit, but for at most `limit`: nothing when it still runs then.
  std::expected<std::optional<ExitCode>, Error> wait_for_exit_within(std::chrono::milliseconds limit);
  // Closes the handles only. Idempotent.
  void release();

  // A handle that names this process whatever becomes of its pid (a pidfd on
  // Linux, the process handle on Windows), valid until release; -1
  // (common::NativeHandle::none) once released.
  std::intptr_t handle() const;

  // Whether `pid` names a running process of this one's tree, judged on the
  // system's process table as it is now (Linux: the parent chain in /proc;
  // Windows: the toolhelp parent chain, each parent created before its
  // child, so that a pid reused since never passes). A process that outlived
  // its parent has left the tree. An error when the table could not be read
  // (a descriptor limit, memory): that proves nothing either way.
  std::expected<Lineage, Error> lineage_of(Pid pid) const;

  // lineage_of, with the process held (HeldProcess) from before its check,
  // and checked again once held: only a pid that stays a descendant
  // throughout comes back held.
  std::expected<HeldLineage, Error> hold_descendant(Pid pid) const;

  struct Impl;
  explicit StartedProcess(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the command with the test program's stdin, stdout and stderr. Does not wait.
std::expected<StartedProcess, Error> start_inherited(const Command& command);

// How far a run to completion may go.
struct RunLimits {
  // At this limit the child and everything it started (its process group on
  // POSIX, its job on Windows) are ended. Nothing: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
  // Once the child itself has ended, how long its pipes are still read: a
  // process it left behind may hold them open.
  std::chrono::milliseconds output_grace{1000};
  // Bytes kept of each stream, at its start and again at its end (a stream
  // longer than twice this loses its middle). Nothing: all of it.
  std::optional<std::size_t> keep;
  // Sees every piece of standard output as it arrives, whatever is kept.
  std::function<void(std::string_view)> on_stdout;
};

// Result of a run to completion.
struct Captured {
  ExitCode exit_code = 0;
  std::string out;  // as kept (RunLimits::keep): the left-out middle marked
  std::string err;
  // Ended with what it started at RunLimits::time_limit.
  bool ended_at_limit = false;
  // The processes ("pid 4242 (sleep 600)") that still held its output when
  // the grace after its end ran out; reading stopped there.
  std::vector<std::string> holding_output;
};

// Why a run to completion failed: starting or awaiting the child (an ordinary
// error result), or reading one of its pipes (which callers turn into a failed case).
struct RunError {
  enum class Stage { start, read, wait } stage = Stage::start;
  Error error;
  std::string describe() const { return error.describe(); }
};

// A run to completion in flight: its child, which leads a process group of
// its own (POSIX) or runs in a job of its own (Windows).
class ChildGroup {
 public:
  virtual Pid pid() const = 0;
  // A handle that names the child whatever becomes of its pid: a pidfd on
  // Linux, the job's handle on Windows.
  virtual std::intptr_t handle() const = 0;
  // Ends the child and everything it started.
  virtual void end() const = 0;

 protected:
  ~ChildGroup() = default;
};

// Told of each run to completion once its child has started, and again
// before its child is reaped (while its pid and group are still its own),
// from the thread that runs it. Set once, before any run; for the clean-up.
struct RunTracker {
  void (*started)(const ChildGroup&) = nullptr;
  void (*ending)(const ChildGroup&) = nullptr;
};
void set_run_tracker(RunTracker tracker);

namespace detail {
// Held shared by a run to completion from before its child is created until
// the tracker knows of it, and whole by whoever looks for children of this
// process that it did not start: a child in between is neither.
std::shared_mutex& run_registration_lock();

// The tracker's view of one run: started when made, ending at finish() or
// when it goes, whichever comes first.
class TrackedRun {
 public:
  explicit TrackedRun(const ChildGroup& group);
  ~TrackedRun() { finish(); }
  TrackedRun(const TrackedRun&) = delete;
  TrackedRun& operator=(const TrackedRun&) = delete;
  void finish();

 private:
  const ChildGroup* group_;
};
}  // namespace detail

// Runs the command to its end: stdin from the null device, stdout and stderr
// captured through two pipes drained at the same time, then the exit code.
// The child runs in a process group (POSIX) or job (Windows) of its own.
std::expected<Captured, RunError> run_to_completion(const Command& command, const RunLimits& limits = {});

}  // namespace harness
