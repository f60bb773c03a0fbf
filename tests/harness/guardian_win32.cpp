// The run's side of the guardian on Windows: the guardian is started with the
// read end of an anonymous pipe as its standard input; the run keeps the
// write end, not inheritable, so that the pipe breaks exactly when the run
// ends. What it is told is in guardian_main_win32.cpp.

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

// Started when the first home is made, before any child of the run exists:
// the pipe's read end is then the only inheritable handle of the process.
std::expected<common::UniqueHandle, common::Error> spawn_guardian() {
  auto self = common::executable_path();
  if (!self) return std::unexpected(self.error());
  const std::filesystem::path program = self->parent_path() / (std::string(protocol::program_name) + ".exe");
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return std::unexpected(common::Error::last_os_error("CreatePipe"));
  common::UniqueHandle reader(read_end);
  common::UniqueHandle writer(write_end);
  if (!SetHandleInformation(writer.get(), HANDLE_FLAG_INHERIT, 0)) {
    return std::unexpected(common::Error::last_os_error("SetHandleInformation"));
  }
  std::wstring command = L"\"" + program.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = reader.get();
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &info)) {
    return std::unexpected(common::Error::last_os_error([&] { return "CreateProcessW " + common::path_to_utf8(program); }));
  }
  common::UniqueHandle first(info.hProcess);
  CloseHandle(info.hThread);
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
