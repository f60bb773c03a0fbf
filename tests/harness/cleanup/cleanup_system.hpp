#pragma once

// The OS half of the clean-up list (cleanup.hpp), chosen by CMake:
// cleanup_posix.cpp and cleanup_win32.cpp. cleanup.cpp holds the list and
// its lock; these hold a child and find what the daemons left.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness/cleanup/cleanup.hpp"
#include "harness/process/process.hpp"

namespace harness::cleanup {

namespace detail {

// A handle of the list's own on a started child, usable from any thread:
// a pidfd on Linux, a process handle and the child's job on Windows. Opened
// while the child's StartedProcess is held, which keeps its pid from being
// reused, so the pid names no one else.
class ProcessHandle {
 public:
  // Starts the command with the inherited streams (start_inherited), with a
  // handle of the list's own on it. Windows: in a job of the handle's own
  // from before its first instruction, which ends whatever is left in it
  // once the last handle on it goes (so at the latest when this process
  // ends, however it ends).
  static std::expected<std::pair<StartedProcess, ProcessHandle>, Error> start(const Command& command);
  ProcessHandle(ProcessHandle&&) noexcept;
  ProcessHandle& operator=(ProcessHandle&&) noexcept;
  ~ProcessHandle();

  // Ends the process at once, as terminate() does; an ended one is no error.
  void terminate();
  // Whether the process ended within `limit` (0: has it ended).
  bool wait_for_end(std::chrono::milliseconds limit) const;

  struct Native;
  const Native& native() const { return *native_; }

 private:
  explicit ProcessHandle(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

// The error of a start or creation refused after the walk.
Error refused(std::string context);

// Makes this process the one that what its children leave behind comes back
// to (Linux: a child subreaper; Windows: nothing to do here, the jobs hold it).
void become_reaper();

// A process this one started, as the clean-up knows it: a listed daemon,
// with the list's handle on it and the home its command named (KYR_HOME),
// or a run to completion in flight (no handle, no home).
struct Started {
  Pid pid = 0;
  const ProcessHandle* handle = nullptr;
  std::string home;
};

// A process left behind by the daemons, and the home it belongs to (empty
// when unknown). Linux: a process that came back to this one without being
// one it started, its home read from its KYR_HOME; Windows: a process still
// running in the job of a listed daemon (`daemon`), other than the daemon.
struct Leftover {
  Pid pid = 0;
  std::string home;
  std::string description;
  bool ended = false;                    // already ended, waiting to be reaped
  const ProcessHandle* daemon = nullptr;  // Windows: whose job holds it
};
std::vector<Leftover> leftovers(const std::vector<Started>& started);

// Ends a leftover (Linux: and reaps it).
void end_leftover(const Leftover& leftover);

}  // namespace detail

}  // namespace harness::cleanup
