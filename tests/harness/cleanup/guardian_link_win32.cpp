// The run's link to its guardian on Windows: the guardian is started with
// the read end of an anonymous pipe as its standard input; the run keeps the
// write end, not inheritable, so that the pipe breaks exactly when the run
// ends. What it is told is in guardian_main_win32.cpp. The daemons' own jobs
// end them the moment the run ends (cleanup_win32.cpp); the guardian is for
// the rest: the homes, and the runs to completion in flight.

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/environment.hpp"
#include "common/error.hpp"
#include "common/process_win32.hpp"
#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "common/wide.hpp"
#include "harness/cleanup/guardian_link_system.hpp"
#include "harness/cleanup/guardian_protocol.hpp"
#include "harness/process/process_win32.hpp"

namespace harness::guardian::link {

const std::string_view unguarded = "a run ended by TerminateProcess leaves its daemons";

namespace {

std::string pid_and_creation(Pid pid, HANDLE process) {
  return std::to_string(pid) + " " + std::to_string(common::creation_time(process).value_or(0));
}

// A failed write (the guardian has died) is no failure of the run.
void write_line(const OwnedEnd& end, const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  (void)WriteFile(reinterpret_cast<HANDLE>(end.get()), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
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

std::expected<OwnedEnd, Failure> start() {
  auto writer = spawn_guardian();
  if (!writer) return std::unexpected(Failure{writer.error()});
  OwnedEnd end(reinterpret_cast<std::intptr_t>(writer->release()));
  write_line(end, std::string(1, protocol::run_itself) + " " +
                       pid_and_creation(GetCurrentProcessId(), GetCurrentProcess()));
  return end;
}

// One line: the kind, then a space and the text if there is one; a subject
// in place of the text, by its pid and creation time, read now: the
// subject's handle keeps that pid its own while it is opened here. One that
// cannot be opened is an error.
std::expected<Outgoing, common::Error> form(char kind, std::string_view text, const Subject* subject, bool) {
  Outgoing message;
  message.kind = kind;
  message.bytes.assign(1, kind);
  if (subject != nullptr) {
    const common::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, subject->pid));
    if (!process) return std::unexpected(common::Error::last_os_error([&] { return "OpenProcess " + std::to_string(subject->pid); }));
    message.bytes += " " + pid_and_creation(subject->pid, process.get());
    message.pid = subject->pid;
  } else if (!text.empty()) {
    message.bytes += " ";
    message.bytes += text;
  }
  message.bytes += "\n";
  return message;
}

// A pipe whose reader has gone breaks the write; the write itself is the
// pipe's, which takes a line whole while it has room.
SendResult send(const OwnedEnd& end, const Outgoing& message) {
  DWORD written = 0;
  if (WriteFile(reinterpret_cast<HANDLE>(end.get()), message.bytes.data(), static_cast<DWORD>(message.bytes.size()),
                &written, nullptr)) {
    return {};
  }
  return {Delivery::broken, common::Error::last_os_error("WriteFile to the guardian")};
}

}  // namespace harness::guardian::link
