#pragma once

// The calls through which the process layer reaches the system, the only
// part of it that differs between platforms: finding and forming a program,
// the child's standard streams, creating it, and what can be done with it
// afterwards. Each platform has them in process_posix.cpp (with its pipes in
// pipes_posix.cpp) or process_win32.cpp (pipes_win32.cpp); the run sequence
// and StartedProcess, the same everywhere, are in process.cpp.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/native_handle.hpp"
#include "harness/process/command.hpp"
#include "harness/process/process.hpp"
#include "harness/process/run_bounds.hpp"

namespace harness::process_system {

using common::NativeHandle;

// Serialises the creation of children across every thread of the program:
// held by whoever makes a handle for a child to inherit, from its making
// until the child that is to inherit it has been created and the handle
// closed: Windows' CreateProcessW hands a child every inheritable handle of
// the process, not only its three. (POSIX opens every descriptor
// close-on-exec, so nothing would leak without it there; both platforms keep
// the one rule.)
std::mutex& child_creation_lock();

// A command made ready to start, before any lock is taken: the program found
// on the search path, its arguments and its environment in the platform's
// own form.
class Program {
 public:
  struct Native;
  explicit Program(std::unique_ptr<Native> native);
  Program(Program&&) noexcept;
  Program& operator=(Program&&) noexcept;
  ~Program();
  Native& native() const { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

std::expected<Program, Error> prepare(const Command& command);

// What a child gets as its standard input, output and error, each for it to
// inherit; an empty one is left as the platform gives it (POSIX: the test
// program's own descriptor; Windows: none).
struct ChildStreams {
  NativeHandle input;
  NativeHandle output;
  NativeHandle error;
};

// The test program's own standard streams, as the child is to get them. Call
// with child_creation_lock() held.
std::expected<ChildStreams, Error> own_streams();

// The null device, opened for the child to read. Call with the lock held.
std::expected<NativeHandle, Error> open_null_for_reading();

// One captured stream: our read end, and the child's write end. Call with the
// lock held. POSIX: a pipe, both ends close-on-exec (the child gets its copy
// through dup2). Windows: a named pipe with a random name of its own that only
// our user may open (anonymous pipes cannot be read with overlapped I/O), our
// read end overlapped, the child's synchronous, as a child expects its
// standard handles to be.
struct CapturePipe {
  NativeHandle read_end;
  NativeHandle write_end;
};
std::expected<CapturePipe, Error> make_capture_pipe();

// Where a child runs.
struct Placement {
  // POSIX: it leads a process group of its own. Windows: it runs in a job of
  // its own, which ends what it holds should the job's last handle close
  // before let_go(); where jobs cannot nest, without one.
  bool own_group = false;
  // Windows: a job of the caller's that holds it from before its first
  // instruction (where jobs cannot nest, it runs outside it). POSIX: none.
  std::intptr_t job = NativeHandle::none;
};

// A child of ours, as the system holds it.
struct Child {
  Pid pid = 0;
  // Names it whatever becomes of its pid: a pidfd on Linux, the process handle on Windows.
  NativeHandle process;
  // Windows: its first thread while it waits, suspended, for resume(). POSIX: none.
  NativeHandle thread;
  // Windows: the job of its own (Placement::own_group). POSIX: none.
  NativeHandle job;
  // POSIX: its SIGKILL came from terminate(), and reads as exit code 1.
  bool terminated_by_us = false;
  // Once awaited.
  std::optional<ExitCode> exit_code;
};

// Creates the child with `streams`. Call with the lock held. A child put in a
// job (Windows) waits, suspended, for resume(); any other runs at once.
std::expected<Child, Error> spawn(const Program& program, const ChildStreams& streams, const Placement& placement);

// Lets a child wait for resume() run; nothing to do for any other.
std::expected<void, Error> resume(Child& child);

// Never blocks; knows nothing of Child::exit_code.
StillRunning still_running(const Child& child);

// Ends the child alone, with exit code 1 (POSIX: SIGKILL); an ended child is no error.
std::expected<void, Error> terminate(Child& child);

// Blocks without limit until the child has ended; its exit code.
std::expected<ExitCode, Error> wait_for_exit(Child& child);

// As wait_for_exit, for at most `limit`: nothing when it still runs then.
std::expected<std::optional<ExitCode>, Error> wait_for_exit_within(Child& child, std::chrono::milliseconds limit);

// How `pid`, not the child's own, stands to the child (StartedProcess::lineage_of).
std::expected<Lineage, Error> lineage_below(const Child& child, Pid pid);

// A process of the child's tree as hold_below holds it (HeldProcess).
struct Held {
  Pid pid = 0;
  NativeHandle process;  // a pidfd (Linux), the process handle (Windows)
  bool stopped = false;  // Linux: stopped by us, to be continued when let go
  std::uint64_t start_ticks = 0;  // Linux: its start, as /proc gives it
};
struct Hold {
  Lineage lineage = Lineage::gone;
  Held held;  // lineage == descendant only
};
// How `pid` stands to the child, judged with the process held from before
// the check and, once held, still a descendant (StartedProcess::hold_descendant).
std::expected<Hold, Error> hold_below(const Child& child, Pid pid);
std::expected<bool, Error> held_ended_within(const Held& held, std::chrono::milliseconds grace);
// What a tree kill of the held pid is told (its environment) so that it ends
// no other process: Linux, the start it must have; Windows, nothing (the
// handle held keeps the pid from being used again).
std::vector<EnvVar> held_identity(const Held& held);
// Continues a held process that we stopped, should it still be there.
void let_go_of(Held& held);

// The child with everything it started: its process group (POSIX) or its job
// (Windows; without one, the child alone).
std::intptr_t group_handle(const Child& child);  // a pidfd of the leader; the job's handle, else the child's
void end_group(const Child& child);
// What is left of the group when its run returns is named (Captured::holding_output),
// not ended: Windows' job lets go of it. Nothing to do on POSIX.
void let_go(Child& child);

// Our ends of a run's captured streams.
struct CapturedOutput {
  NativeHandle out;
  NativeHandle err;
};

// What a run to completion read.
struct Drained {
  KeptText out;
  KeptText err;
  bool ended_at_limit = false;
  std::vector<std::string> holding_output;
};

// Reads both streams at the same time, so that a child filling one while we
// would wait on the other cannot stall, until both are at their end and the
// child has ended; or, at the time limit, ends the child's group and goes on;
// or, once the output's grace after the child's end runs out, names whoever
// still holds them and stops. The child stays unreaped, so its pid (and its
// group's) stays ours until the caller awaits it.
std::expected<Drained, Error> drain_within(const Child& child, const CapturedOutput& output, const RunLimits& limits);

// start_inherited, with the child placed as `placement` says (process.cpp).
std::expected<StartedProcess, Error> start_placed(const Command& command, const Placement& placement);

// Why a call on a released StartedProcess fails: "<what> a released process".
Error released_error(const char* what);

}  // namespace harness::process_system
