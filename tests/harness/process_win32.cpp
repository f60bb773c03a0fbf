// The process layer on Windows: CreateProcessW with a command line and an
// environment block built by the portable core (environment_block_win32.cpp),
// the three standard handles passed explicitly, and captured output on named
// pipes read with overlapped I/O, both at once (pipes_win32.cpp). A child run
// to completion runs in a job of its own, which holds what it starts.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>

#include "common/unique_handle.hpp"
#include "harness/process.hpp"
#include "harness/process_win32.hpp"
#include "harness/terminate_refusal.hpp"

namespace harness {

using common::UniqueHandle;

// bInheritHandles hands a child every inheritable handle of the process, not
// only its three: inheritable handles therefore exist only under this lock,
// made for one child and closed before the next one is created.
std::mutex& child_creation_lock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

struct StartedProcess::Impl {
  UniqueHandle process;
  UniqueHandle thread;
  DWORD pid = 0;
};

namespace {

// --- the child's start ------------------------------------------------------------

// Everything CreateProcessW takes that does not depend on the standard handles.
struct Prepared {
  std::filesystem::path application;
  std::wstring command_line;                // CreateProcessW may write into it
  std::optional<std::wstring> environment;  // nothing: the child inherits ours unchanged
  DWORD creation_flags = 0;
};

std::expected<Prepared, Error> prepare(const Command& command) {
  auto application = resolve_program(command.program);
  if (!application) return std::unexpected(application.error());
  Prepared prepared;
  prepared.application = std::move(*application);
  prepared.command_line = common::widen(windows_command_line(command.program, command.args));
  if (!command.env_set.empty()) {
    auto parent = current_environment();
    if (!parent) return std::unexpected(parent.error());
    prepared.environment =
        environment_block(merge_environment(*parent, widened(command.env_set), compare_names_ordinal_ignore_case));
  }
  prepared.creation_flags = command.creation_flags | create_unicode_environment;
  return prepared;
}

// The child's copies of its standard handles, inheritable; empty for a stream it lacks.
struct ChildStreams {
  UniqueHandle input;
  UniqueHandle output;
  UniqueHandle error;
};

struct ProcessHandles {
  UniqueHandle process;
  UniqueHandle thread;
  DWORD pid = 0;
};

// Call with child_creation_lock() held.
std::expected<ProcessHandles, Error> create_process(Prepared& prepared, const ChildStreams& streams) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (streams.input || streams.output || streams.error) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = streams.input.get();
    startup.hStdOutput = streams.output.get();
    startup.hStdError = streams.error.get();
  }
  PROCESS_INFORMATION info{};
  void* environment = prepared.environment ? prepared.environment->data() : nullptr;
  // The application name is limited to MAX_PATH unless it is in its long form.
  const std::filesystem::path application = long_path_form(prepared.application);
  if (!CreateProcessW(application.c_str(), prepared.command_line.data(), nullptr, nullptr, TRUE,
                      prepared.creation_flags, environment, nullptr, &startup, &info)) {
    return std::unexpected(last_error("CreateProcessW", prepared.application));
  }
  return ProcessHandles{UniqueHandle(info.hProcess), UniqueHandle(info.hThread), info.dwProcessId};
}

// An inheritable copy of one of our own standard handles; empty when we lack the stream.
// `name` is the call's context, e.g. "DuplicateHandle stdout".
std::expected<UniqueHandle, Error> inheritable_copy_of_std(DWORD which, const char* name) {
  const HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return UniqueHandle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(last_error(name));
  }
  return UniqueHandle(copy);
}


std::expected<UniqueHandle, Error> open_null_for_reading() {
  SECURITY_ATTRIBUTES attributes = inheritable();
  UniqueHandle null_device(CreateFileW(L"\\\\.\\NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_device) return std::unexpected(last_error("CreateFileW \\\\.\\NUL"));
  return null_device;
}

// --- waiting ------------------------------------------------------------------------

std::expected<ExitCode, Error> exit_code_of(HANDLE process, DWORD pid) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return std::unexpected(last_error("GetExitCodeProcess", pid));
  return static_cast<ExitCode>(code);
}

std::expected<ExitCode, Error> wait_for(HANDLE process, DWORD pid) {
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(last_error("WaitForSingleObject", pid));
  }
  return exit_code_of(process, pid);
}

bool set_kill_on_close(HANDLE job, bool kill) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (kill) limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != 0;
}

// A run's processes that are left when it returns are named, not ended
// (Captured::holding_output): the job lets go of them before its handle closes.
struct KillOnCloseUntilReturn {
  HANDLE job;
  ~KillOnCloseUntilReturn() { (void)set_kill_on_close(job, false); }
};

Error released_error(const char* what) {
  return Error::from_os(ERROR_INVALID_HANDLE, std::string(what) + " a released process");
}

// A run's child with its job, as the clean-up sees it. Our handles keep the
// pid and the job ours until the run returns.
class JobInFlight final : public ChildGroup {
 public:
  explicit JobInFlight(const RunningChild& child) : child_(child) {}
  Pid pid() const override { return child_.pid; }
  // The job's handle; the child's own when it runs without a job of ours.
  std::intptr_t handle() const override {
    return reinterpret_cast<std::intptr_t>(child_.job != nullptr ? child_.job : child_.process);
  }
  void end() const override { end_with_its_job(child_); }

 private:
  RunningChild child_;
};

}  // namespace

// --- StartedProcess --------------------------------------------------------------------

StartedProcess::StartedProcess() = default;
StartedProcess::StartedProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StartedProcess::StartedProcess(StartedProcess&&) noexcept = default;
StartedProcess& StartedProcess::operator=(StartedProcess&&) noexcept = default;
StartedProcess::~StartedProcess() = default;

Pid StartedProcess::pid() const { return impl_ ? static_cast<Pid>(impl_->pid) : 0; }

StillRunning StartedProcess::still_running() {
  if (!impl_) return {};
  switch (WaitForSingleObject(impl_->process.get(), 0)) {
    case WAIT_TIMEOUT:
      return {RunState::not_exited, 0};
    case WAIT_OBJECT_0:
      if (auto code = exit_code_of(impl_->process.get(), impl_->pid)) return {RunState::exited, *code};
      return {};
    default:
      return {};
  }
}

std::expected<void, Error> StartedProcess::terminate() {
  if (!impl_) return std::unexpected(released_error("terminate"));
  if (TerminateProcess(impl_->process.get(), 1)) return {};
  const DWORD code = GetLastError();
  Error refusal = Error::from_os(static_cast<int>(code), "TerminateProcess " + std::to_string(impl_->pid));
  return settle_terminate_refusal(std::move(refusal), code == ERROR_ACCESS_DENIED, [this] { return still_running(); });
}

std::expected<ExitCode, Error> StartedProcess::wait_for_exit() {
  if (!impl_) return std::unexpected(released_error("wait for"));
  return wait_for(impl_->process.get(), impl_->pid);
}

void StartedProcess::release() { impl_.reset(); }

std::intptr_t StartedProcess::handle() const {
  return impl_ ? reinterpret_cast<std::intptr_t>(impl_->process.get()) : 0;
}

Lineage StartedProcess::lineage_of(Pid pid) const {
  if (!impl_) return Lineage::gone;
  // Held open, the process keeps its pid, even once it has ended.
  if (pid == impl_->pid) return Lineage::itself;
  // Ended: whatever it started has outlived it, and so left its tree.
  if (WaitForSingleObject(impl_->process.get(), 0) != WAIT_TIMEOUT) return Lineage::gone;
  const std::optional<std::uint64_t> created = creation_time(impl_->process.get());
  if (!created) return Lineage::stranger;
  return lineage_below(pid, impl_->pid, *created);
}

void end_with_its_job(const RunningChild& child) {
  if (child.job == nullptr || !TerminateJobObject(child.job, 1)) TerminateProcess(child.process, 1);
}

// --- the two ways of running a child -------------------------------------------------

std::expected<StartedProcess, Error> start_inherited(const Command& command) {
  return start_inherited_in_job(command, nullptr);
}

std::expected<StartedProcess, Error> start_inherited_in_job(const Command& command, HANDLE job) {
  auto prepared = prepare(command);
  if (!prepared) return std::unexpected(prepared.error());
  // Suspended until it is in the job, as a run to completion is.
  if (job != nullptr) prepared->creation_flags |= CREATE_SUSPENDED;

  std::expected<ProcessHandles, Error> child;
  {
    std::lock_guard lock(child_creation_lock());
    ChildStreams streams;
    for (auto [which, slot, name] : {std::tuple{STD_INPUT_HANDLE, &streams.input, "DuplicateHandle stdin"},
                                     std::tuple{STD_OUTPUT_HANDLE, &streams.output, "DuplicateHandle stdout"},
                                     std::tuple{STD_ERROR_HANDLE, &streams.error, "DuplicateHandle stderr"}}) {
      auto copy = inheritable_copy_of_std(which, name);
      if (!copy) return std::unexpected(copy.error());
      *slot = std::move(*copy);
    }
    child = create_process(*prepared, streams);
    // The child's copies close here, still under the lock.
  }
  if (!child) return std::unexpected(child.error());

  if (job != nullptr) {
    // Where jobs cannot nest, it runs outside the job, as a run to completion does.
    (void)AssignProcessToJobObject(job, child->process.get());
    if (ResumeThread(child->thread.get()) == static_cast<DWORD>(-1)) {
      Error error = last_error("ResumeThread", child->pid);
      TerminateProcess(child->process.get(), 1);
      (void)wait_for(child->process.get(), child->pid);
      return std::unexpected(std::move(error));
    }
  }

  auto impl = std::make_unique<StartedProcess::Impl>();
  impl->process = std::move(child->process);
  impl->thread = std::move(child->thread);
  impl->pid = child->pid;
  return StartedProcess(std::move(impl));
}

std::expected<Captured, RunError> run_to_completion(const Command& command, const RunLimits& limits) {
  auto start_error = [](Error error) { return std::unexpected(RunError{RunError::Stage::start, std::move(error)}); };
  auto prepared = prepare(command);
  if (!prepared) return start_error(prepared.error());
  // Suspended until it is in its job: nothing it starts can escape the job.
  prepared->creation_flags |= CREATE_SUSPENDED;
  // Not inheritable, so it needs no lock. It ends what it holds should this
  // process end while the run is in flight, however it ends; a run that
  // comes to its end lets go of what is left (JobLimit).
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return start_error(last_error("CreateJobObjectW"));
  if (!set_kill_on_close(job.get(), true)) return start_error(last_error("SetInformationJobObject"));
  const KillOnCloseUntilReturn job_limit{job.get()};

  ProcessHandles child;
  UniqueHandle out_read;
  UniqueHandle err_read;
  std::shared_lock registering(detail::run_registration_lock());
  {
    std::lock_guard lock(child_creation_lock());
    auto null_in = open_null_for_reading();
    if (!null_in) return start_error(null_in.error());
    auto out_pipe = make_capture_pipe();
    if (!out_pipe) return start_error(out_pipe.error());
    auto err_pipe = make_capture_pipe();
    if (!err_pipe) return start_error(err_pipe.error());

    const ChildStreams streams{std::move(*null_in), std::move(out_pipe->write_end), std::move(err_pipe->write_end)};
    auto created = create_process(*prepared, streams);
    if (!created) return start_error(created.error());
    child = std::move(*created);
    out_read = std::move(out_pipe->read_end);
    err_read = std::move(err_pipe->read_end);
    // The null device and both write ends close here, still under the lock:
    // from now on only the child holds the write ends, so its exit ends the pipes.
  }

  // This program may itself run in a job of its launcher's (a service, a CI
  // runner, a test adapter). Jobs nest since Windows 8, so the assignment
  // holds; where they cannot (an older system, or a launcher's job whose
  // limits forbid nesting) the child runs without a job of ours. Breaking
  // away instead would take it out of the launcher's job too, which is there
  // to end what we leave. Then the time limit ends the child alone, and the
  // processes left holding its output are found by their parent chain.
  if (!AssignProcessToJobObject(job.get(), child.process.get())) job.reset();
  const RunningChild running{child.process.get(), child.pid, job.get(), out_read.get(), err_read.get()};
  // Known to the clean-up before it runs a single instruction.
  const JobInFlight group(running);
  detail::TrackedRun tracked(group);
  registering.unlock();
  if (ResumeThread(child.thread.get()) == static_cast<DWORD>(-1)) {
    Error error = last_error("ResumeThread", child.pid);
    group.end();
    tracked.finish();
    (void)wait_for(child.process.get(), child.pid);
    return start_error(std::move(error));
  }

  auto drained = drain_within(running, limits);
  if (!drained) {
    // Reading failed: the child is ended and awaited all the same, never left behind.
    group.end();
    tracked.finish();
    (void)wait_for(child.process.get(), child.pid);
    return std::unexpected(RunError{RunError::Stage::read, drained.error()});
  }
  // What the job started in the moment it was ended goes with it too.
  if (drained->ended_at_limit) group.end();
  tracked.finish();
  auto code = wait_for(child.process.get(), child.pid);
  if (!code) return std::unexpected(RunError{RunError::Stage::wait, code.error()});
  return Captured{*code, drained->out.text(), drained->err.text(), drained->ended_at_limit,
                  std::move(drained->holding_output)};
}

}  // namespace harness
