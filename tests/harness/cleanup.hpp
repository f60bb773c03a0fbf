#pragma once

// The clean-up list: every daemon this run started and every home directory
// it created, kept for the one ending on which the cases cannot release them
// themselves: an interrupt (Ctrl-C, a termination request, a closed standard
// output). Only the interrupt walks the list: it ends each daemon that still
// runs, through a handle of the list's own (the brain goes with its broker),
// then removes each home. On their normal and failure paths the cases release
// what they own exactly as before; the list only follows along.
//
// One lock covers the list, every start and creation with its listing, and a
// case's own removal of a home. So the walk never misses a daemon that is
// being started or a home that is being made, and never races a case that
// releases the same entry. Once the walk has begun nothing new is started or
// created: the attempt is refused with an error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness/process.hpp"

namespace harness::cleanup {

// A started process's place on the list, owned beside the process. When it
// goes, the process leaves the list if it has ended; one that is still
// running (a failed check leaves its daemon up on purpose) stays listed, so
// that an interrupt later in the run still ends it.
class ProcessEntry {
 public:
  ProcessEntry() = default;
  explicit ProcessEntry(std::uint64_t id) : id_(id) {}
  ProcessEntry(ProcessEntry&& other) noexcept;
  ProcessEntry& operator=(ProcessEntry&& other) noexcept;
  ~ProcessEntry();

 private:
  std::uint64_t id_ = 0;  // 0: nothing listed
};

struct ListedProcess {
  StartedProcess process;
  ProcessEntry entry;
};

// Starts the command with the inherited streams (start_inherited) and lists it.
std::expected<ListedProcess, Error> start_listed(const Command& command);

// Makes a directory with `make` and lists it.
std::expected<std::filesystem::path, Error> create_listed_home(
    const std::function<std::expected<std::filesystem::path, Error>()>& make);

// Removes the directory with everything in it, every error ignored, and takes
// it off the list.
void remove_listed_home(const std::filesystem::path& home);

// The walk: ends every listed process that still runs and waits (boundedly)
// for its end, every run to completion in flight with what it started, then
// removes every listed directory and ends whatever the daemons left behind;
// from then on every start and creation is refused. Runs once, as the
// runner's interrupt hook.
void end_everything_listed();

// After a case has stopped its daemon: ends every process that the daemon
// of `home` left behind, and describes each ("pid 4242 (sleep 600)").
// Linux: what came back to this process, which reaps for its tree, and names
// the home in its KYR_HOME; Windows: what is still running in the job the
// daemon was started in. Processes of the daemon that are still on their way
// out get a moment to go first.
std::vector<std::string> end_leftovers_of(const std::filesystem::path& home);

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
  bool wait_for_end(std::chrono::milliseconds limit);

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
