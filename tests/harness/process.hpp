#pragma once

// The process layer: one interface, implemented in process_posix.cpp and
// process_win32.cpp. Every creation of a child, in either operation, passes
// through one program-wide child-creation lock, held from making the child's
// first standard handle until the child's copies are closed.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "harness/command.hpp"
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
  // Closes the handles only. Idempotent.
  void release();

  struct Impl;
  explicit StartedProcess(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the command with the test program's stdin, stdout and stderr. Does not wait.
std::expected<StartedProcess, Error> start_inherited(const Command& command);

// Result of a run to completion.
struct Captured {
  ExitCode exit_code = 0;
  std::string out;
  std::string err;
};

// Why a run to completion failed: starting or awaiting the child (an ordinary
// error result), or reading one of its pipes (which callers turn into a failed case).
struct RunError {
  enum class Stage { start, read, wait } stage = Stage::start;
  Error error;
  std::string describe() const { return error.describe(); }
};

// Runs the command to its end: stdin from the null device, stdout and stderr
// captured through two pipes drained at the same time, then the exit code.
std::expected<Captured, RunError> run_to_completion(const Command& command);

}  // namespace harness
