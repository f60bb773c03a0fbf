// The process layer's calls on Windows (process_system.hpp): CreateProcessW
// with a command line and an environment block built by the portable core
// (environment_block_win32.cpp), the three standard handles passed
// explicitly. A child put in a job is created suspended and goes in before
// its first instruction, so nothing it starts can escape the job. The
// captured streams' pipes are in pipes_win32.cpp.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "common/process_win32.hpp"
#include "common/unique_handle.hpp"
#include "harness/process/process.hpp"
#include "harness/process/process_system.hpp"
#include "harness/process/process_win32.hpp"
#include "harness/process/terminate_refusal.hpp"

namespace harness {

std::expected<StartedProcess, Error> start_inherited_in_job(const Command& command, HANDLE job) {
  process_system::Placement placement;
  if (job != nullptr) placement.job = reinterpret_cast<std::intptr_t>(job);
  return process_system::start_placed(command, placement);
}

}  // namespace harness

namespace harness::process_system {

using common::UniqueHandle;

struct Program::Native {
  std::filesystem::path application;
  std::wstring command_line;
  std::optional<std::wstring> environment;  // nothing: the child inherits ours unchanged
  DWORD creation_flags = 0;
};

Program::Program(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Program::Program(Program&&) noexcept = default;
Program& Program::operator=(Program&&) noexcept = default;
Program::~Program() = default;

namespace {

std::expected<ExitCode, Error> exit_code_of(HANDLE process, DWORD pid) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return std::unexpected(last_error("GetExitCodeProcess", pid));
  return static_cast<ExitCode>(code);
}

// An inheritable copy of one of our own standard handles; empty when we lack the stream.
// `name` is the call's context, e.g. "DuplicateHandle stdout".
std::expected<NativeHandle, Error> inheritable_copy_of_std(DWORD which, const char* name) {
  const HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return NativeHandle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(last_error(name));
  }
  return owned(copy);
}

}  // namespace

std::expected<Program, Error> prepare(const Command& command) {
  auto application = resolve_program(command.program);
  if (!application) return std::unexpected(application.error());
  auto native = std::make_unique<Program::Native>();
  native->application = std::move(*application);
  native->command_line = common::widen(windows_command_line(command.program, command.args));
  if (!command.env_set.empty()) {
    auto parent = current_environment();
    if (!parent) return std::unexpected(parent.error());
    native->environment =
        environment_block(merge_environment(*parent, widened(command.env_set), compare_names_ordinal_ignore_case));
  }
  native->creation_flags = command.creation_flags | create_unicode_environment;
  return Program(std::move(native));
}

std::expected<ChildStreams, Error> own_streams() {
  ChildStreams streams;
  for (auto [which, slot, name] : {std::tuple{STD_INPUT_HANDLE, &streams.input, "DuplicateHandle stdin"},
                                   std::tuple{STD_OUTPUT_HANDLE, &streams.output, "DuplicateHandle stdout"},
                                   std::tuple{STD_ERROR_HANDLE, &streams.error, "DuplicateHandle stderr"}}) {
    auto copy = inheritable_copy_of_std(which, name);
    if (!copy) return std::unexpected(copy.error());
    *slot = std::move(*copy);
  }
  return streams;
}

std::expected<NativeHandle, Error> open_null_for_reading() {
  SECURITY_ATTRIBUTES attributes = inheritable();
  UniqueHandle null_device(CreateFileW(L"\\\\.\\NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_device) return std::unexpected(last_error("CreateFileW \\\\.\\NUL"));
  return owned(null_device.release());
}

std::expected<Child, Error> spawn(const Program& program, const ChildStreams& streams, const Placement& placement) {
  const Program::Native& native = program.native();
  UniqueHandle own_job;
  if (placement.own_group) {
    // Not inheritable. It ends what it holds should this process end while
    // the child's run is in flight, however it ends, until let_go().
    auto job = common::kill_on_close_job();
    if (!job) return std::unexpected(job.error());
    own_job = std::move(*job);
  }
  HANDLE job = own_job.get();
  if (!own_job && placement.job != NativeHandle::none) job = reinterpret_cast<HANDLE>(placement.job);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (streams.input || streams.output || streams.error) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = as_handle(streams.input);
    startup.hStdOutput = as_handle(streams.output);
    startup.hStdError = as_handle(streams.error);
  }
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, never into the environment block.
  std::wstring command_line = native.command_line;
  void* environment_block = native.environment ? const_cast<wchar_t*>(native.environment->data()) : nullptr;
  // Suspended until it is in its job.
  const DWORD flags = native.creation_flags | (job != nullptr ? CREATE_SUSPENDED : 0);
  // The application name is limited to MAX_PATH unless it is in its long form.
  const std::filesystem::path application = long_path_form(native.application);
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, environment_block,
                      nullptr, &startup, &info)) {
    return std::unexpected(last_error("CreateProcessW", native.application));
  }
  Child child;
  child.pid = info.dwProcessId;
  child.process = owned(info.hProcess);
  UniqueHandle thread(info.hThread);
  if (job != nullptr) {
    // This program may itself run in a job of its launcher's (a service, a
    // CI runner, a test adapter). Jobs nest since Windows 8, so the
    // assignment holds; where they cannot (an older system, or a launcher's
    // job whose limits forbid nesting) the child runs without a job of ours.
    // Breaking away instead would take it out of the launcher's job too,
    // which is there to end what we leave. Then the time limit ends the
    // child alone, and the processes left holding its output are found by
    // their parent chain.
    if (!AssignProcessToJobObject(job, info.hProcess)) own_job.reset();
    child.thread = owned(thread.release());
  }
  child.job = owned(own_job.release());
  return child;
}

std::expected<void, Error> resume(Child& child) {
  if (!child.thread) return {};
  if (ResumeThread(as_handle(child.thread)) == static_cast<DWORD>(-1)) {
    return std::unexpected(last_error("ResumeThread", child.pid));
  }
  child.thread.reset();
  return {};
}

StillRunning still_running(const Child& child) {
  switch (WaitForSingleObject(as_handle(child.process), 0)) {
    case WAIT_TIMEOUT:
      return {RunState::not_exited, 0};
    case WAIT_OBJECT_0:
      if (auto code = exit_code_of(as_handle(child.process), child.pid)) return {RunState::exited, *code};
      return {};
    default:
      return {};
  }
}

std::expected<void, Error> terminate(Child& child) {
  if (TerminateProcess(as_handle(child.process), 1)) return {};
  const DWORD code = GetLastError();
  Error refusal = Error::from_os(static_cast<int>(code), "TerminateProcess " + std::to_string(child.pid));
  return settle_terminate_refusal(std::move(refusal), code == ERROR_ACCESS_DENIED, [&] { return still_running(child); });
}

std::expected<ExitCode, Error> wait_for_exit(Child& child) {
  if (WaitForSingleObject(as_handle(child.process), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(last_error("WaitForSingleObject", child.pid));
  }
  return exit_code_of(as_handle(child.process), child.pid);
}

std::expected<std::optional<ExitCode>, Error> wait_for_exit_within(Child& child, std::chrono::milliseconds limit) {
  const DWORD waited = WaitForSingleObject(as_handle(child.process), static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(limit.count(), INFINITE - 1)));
  if (waited == WAIT_TIMEOUT) return std::nullopt;
  if (waited != WAIT_OBJECT_0) return std::unexpected(last_error("WaitForSingleObject", child.pid));
  auto code = exit_code_of(as_handle(child.process), child.pid);
  if (!code) return std::unexpected(std::move(code.error()));
  return *code;
}

// The toolhelp walk fails closed on its own: what it cannot read is a stranger.
std::expected<Lineage, Error> lineage_below(const Child& child, Pid pid) {
  // Ended: whatever it started has outlived it, and so left its tree.
  if (WaitForSingleObject(as_handle(child.process), 0) != WAIT_TIMEOUT) return Lineage::gone;
  const std::optional<std::uint64_t> created = common::creation_time(as_handle(child.process));
  if (!created) return Lineage::stranger;
  return harness::lineage_below(pid, child.pid, *created);
}

// The process is opened before it is judged and stays open until it is let
// go: while a handle to it is open, its pid is given to no other process.
std::expected<Hold, Error> hold_below(const Child& child, Pid pid) {
  UniqueHandle target(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!target) {
    const DWORD code = GetLastError();
    if (code == ERROR_INVALID_PARAMETER) return Hold{};
    if (code == ERROR_ACCESS_DENIED) return Hold{Lineage::stranger, {}};
    return std::unexpected(Error::from_os(static_cast<int>(code), "OpenProcess " + std::to_string(pid)));
  }
  auto lineage = lineage_below(child, pid);
  if (!lineage) return std::unexpected(std::move(lineage.error()));
  if (*lineage != Lineage::descendant) return Hold{*lineage, {}};
  if (WaitForSingleObject(target.get(), 0) != WAIT_TIMEOUT) return Hold{};
  return Hold{Lineage::descendant, Held{pid, owned(target.release()), false}};
}

std::expected<bool, Error> held_ended_within(const Held& held, std::chrono::milliseconds grace) {
  if (!held.process) return false;
  const DWORD wait = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(grace.count(), INFINITE - 1));
  const DWORD waited = WaitForSingleObject(as_handle(held.process), wait);
  if (waited == WAIT_FAILED) return std::unexpected(Error::last_os_error("WaitForSingleObject on a held process"));
  return waited == WAIT_OBJECT_0;
}

std::vector<EnvVar> held_identity(const Held&) { return {}; }

void let_go_of(Held& held) { held.process.reset(); }

std::intptr_t group_handle(const Child& child) { return child.job ? child.job.get() : child.process.get(); }

// Without a job of its own (where jobs cannot nest), the child alone.
void end_group(const Child& child) {
  if (!child.job || !TerminateJobObject(as_handle(child.job), 1)) TerminateProcess(as_handle(child.process), 1);
}

void let_go(Child& child) {
  if (child.job) (void)common::set_kill_on_close(as_handle(child.job), false);
}

Error released_error(const char* what) {
  return Error::from_os(ERROR_INVALID_HANDLE, std::string(what) + " a released process");
}

}  // namespace harness::process_system
