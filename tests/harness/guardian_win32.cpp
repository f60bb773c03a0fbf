// The run's side of the guardian on Windows: the guardian is started with the
// read end of an anonymous pipe as its standard input; the run keeps the
// write end, not inheritable, so that the pipe breaks exactly when the run
// ends. What it is told is in guardian_main_win32.cpp. The daemons' own jobs
// end them the moment the run ends (cleanup_win32.cpp); the guardian is for
// the rest: the homes, and the runs to completion in flight.

#include <windows.h>

#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>

#include "common/error.hpp"
#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "common/wide.hpp"
#include "harness/guardian.hpp"
#include "harness/guardian_protocol.hpp"
#include "harness/process_win32.hpp"

namespace harness::guardian {

namespace {

struct Channel {
  std::mutex mutex;
  common::UniqueHandle write_end;  // guarded by mutex
  bool tried = false;              // guarded by mutex
};

Channel& channel() {
  static Channel* const instance = new Channel;
  return *instance;
}

// A failed write (the guardian has died) is no failure of the run.
void send(const std::string& line) {
  Channel& c = channel();
  std::lock_guard lock(c.mutex);
  if (!c.write_end) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  (void)WriteFile(c.write_end.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

std::string pid_and_creation(Pid pid, HANDLE process) {
  return std::to_string(pid) + " " + std::to_string(creation_time(process));
}

// Made and handed over under the process layer's child-creation lock, like
// every inheritable handle of this process: no child started meanwhile on
// another thread inherits the pipe's read end, and the guardian inherits no
// other thread's pipe (which would then stay open as long as it runs). Its
// error output is ours, for its own failures; its stdout goes nowhere.
std::expected<common::UniqueHandle, common::Error> spawn_guardian() {
  auto self = common::executable_path();
  if (!self) return std::unexpected(self.error());
  const std::filesystem::path program = self->parent_path() / (std::string(protocol::program_name) + ".exe");
  std::wstring command = L"\"" + program.wstring() + L"\"";
  common::UniqueHandle writer;
  common::UniqueHandle first;
  {
    std::lock_guard creating(child_creation_lock());
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
      return std::unexpected(common::Error::last_os_error("CreatePipe"));
    }
    const common::UniqueHandle reader(read_end);
    writer.reset(write_end);
    if (!SetHandleInformation(writer.get(), HANDLE_FLAG_INHERIT, 0)) {
      return std::unexpected(common::Error::last_os_error("SetHandleInformation"));
    }
    common::UniqueHandle error_copy;
    HANDLE own_error = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE copy = nullptr;
    if (own_error != nullptr && own_error != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), own_error, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      error_copy.reset(copy);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = reader.get();
    startup.hStdError = error_copy.get();
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info)) {
      return std::unexpected(
          common::Error::last_os_error([&] { return "CreateProcessW " + common::path_to_utf8(program); }));
    }
    first.reset(info.hProcess);
    CloseHandle(info.hThread);
    // The read end and the error copy close here, still under the lock.
  }
  // It starts the guardian proper and ends at once.
  DWORD code = 1;
  if (WaitForSingleObject(first.get(), 10000) != WAIT_OBJECT_0 || !GetExitCodeProcess(first.get(), &code) || code != 0) {
    return std::unexpected(common::Error{0, common::path_to_utf8(program), "it could not start the guardian proper"});
  }
  return writer;
}

}  // namespace

bool start() {
  Channel& c = channel();
  std::lock_guard lock(c.mutex);
  if (c.tried) return static_cast<bool>(c.write_end);
  c.tried = true;
  auto writer = spawn_guardian();
  if (!writer) {
    std::cerr << "warning: no guardian for this run (a run ended by TerminateProcess leaves its daemons): "
              << writer.error().describe() << "\n";
    return false;
  }
  c.write_end = std::move(*writer);
  const std::string run = "P " + pid_and_creation(GetCurrentProcessId(), GetCurrentProcess()) + "\n";
  DWORD written = 0;
  (void)WriteFile(c.write_end.get(), run.data(), static_cast<DWORD>(run.size()), &written, nullptr);
  return true;
}

void watch_daemon(const StartedProcess& daemon) {
  send("D " + pid_and_creation(daemon.pid(), reinterpret_cast<HANDLE>(daemon.handle())));
}

void watch_home(const std::filesystem::path& home) { send("H " + common::path_to_utf8(home)); }

void forget_home(const std::filesystem::path& home) { send("h " + common::path_to_utf8(home)); }

void watch_run(const ChildGroup& run) {
  common::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, run.pid()));
  if (process) send("R " + pid_and_creation(run.pid(), process.get()));
}

void forget_run(const ChildGroup& run) { send("r " + std::to_string(run.pid())); }

void dismiss() {
  send("E");
  Channel& c = channel();
  std::lock_guard lock(c.mutex);
  c.write_end.reset();
}

}  // namespace harness::guardian
