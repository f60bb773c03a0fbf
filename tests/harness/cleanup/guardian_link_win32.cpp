// The run's link to its guardian on Windows: the guardian is started with
// the read end of an anonymous pipe as its standard input; the run keeps the
// write end, not inheritable, so that the pipe breaks exactly when the run
// ends. What it is told is in guardian_main_win32.cpp. The daemons' own jobs
// end them the moment the run ends (cleanup_win32.cpp); the guardian is for
// the rest: the homes, and the runs to completion in flight.
//
// The write end is in the pipe's non-blocking mode (PIPE_NOWAIT): a blocking
// WriteFile on a full pipe would hold the run, and the channel's lock that an
// interrupt needs too, for as long as a guardian is suspended. A line that
// goes only in part leaves its tail here, to go before anything else; under
// Wine a write that does not fit goes not at all, so no write is larger than
// a part of the pipe's buffer, which any reader that reads empties at last.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <expected>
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

// Room for a burst of lines while the guardian is busy, so that a guardian
// that is only slow is seldom taken for one that has stopped reading.
constexpr DWORD pipe_buffer = 64 * 1024;
// The most one write offers; well below the buffer, so that it fits once the
// reader has taken that much (Wine takes a write whole or not at all).
constexpr std::size_t piece = 4096;

// What of a line went only in part: the rest goes before any other line.
// Guarded by the channel's lock, under which every send runs; it belongs to
// the one end it was written to.
struct Unsent {
  std::intptr_t end = -1;
  std::string bytes;
};
Unsent& unsent() {
  static Unsent* const instance = new Unsent;  // never destroyed, like the channel
  return *instance;
}

// Writes from the front of `bytes` what the pipe takes now, and takes it off;
// an error only when the pipe is broken (the guardian has ended).
std::expected<void, common::Error> write_now(HANDLE end, std::string& bytes) {
  while (!bytes.empty()) {
    const DWORD offered = static_cast<DWORD>(std::min(bytes.size(), piece));
    DWORD written = 0;
    if (!WriteFile(end, bytes.data(), offered, &written, nullptr)) {
      return std::unexpected(common::Error::last_os_error("WriteFile to the guardian"));
    }
    bytes.erase(0, std::min<std::size_t>(written, bytes.size()));
    if (written < offered) break;  // full for now
  }
  return {};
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
    if (!CreatePipe(&read_end, &write_end, &inheritable, pipe_buffer)) {
      return std::unexpected(common::Error::last_os_error("CreatePipe"));
    }
    const common::UniqueHandle reader(read_end);
    writer.reset(write_end);
    if (!SetHandleInformation(writer.get(), HANDLE_FLAG_INHERIT, 0)) {
      return std::unexpected(common::Error::last_os_error("SetHandleInformation"));
    }
    // Only the write end: the guardian's reads still wait for a line.
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (!SetNamedPipeHandleState(writer.get(), &mode, nullptr, nullptr)) {
      return std::unexpected(common::Error::last_os_error("SetNamedPipeHandleState PIPE_NOWAIT"));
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
  // Into an empty pipe it goes whole. A guardian that is not told whose run
  // it guards guards none: it is let go (the closed pipe ends it) and the
  // run is said to be unguarded.
  Outgoing first;
  first.kind = protocol::run_itself;
  first.bytes = std::string(1, protocol::run_itself) + " " +
                pid_and_creation(GetCurrentProcessId(), GetCurrentProcess()) + "\n";
  const SendResult told = send(end, first);
  if (told.delivery == Delivery::broken) return std::unexpected(Failure{told.error});
  if (told.delivery != Delivery::sent || !unsent().bytes.empty()) {
    return std::unexpected(Failure{common::Error{0, "the guardian", "it did not take the run's first line"}});
  }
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

// Never waits: what waits from before goes first; then the line, which is
// sent once any of it went (the rest is the next to go), and is full, to wait
// whole in the run's queue, while nothing of it could go. A pipe whose reader
// has gone breaks the write.
SendResult send(const OwnedEnd& end, const Outgoing& message) {
  const HANDLE pipe = reinterpret_cast<HANDLE>(end.get());
  Unsent& tail = unsent();
  if (tail.end != end.get()) tail = Unsent{end.get(), {}};
  if (!tail.bytes.empty()) {
    if (auto wrote = write_now(pipe, tail.bytes); !wrote) return {Delivery::broken, wrote.error()};
    if (!tail.bytes.empty()) return {Delivery::full, {}};
  }
  std::string rest = message.bytes;
  if (auto wrote = write_now(pipe, rest); !wrote) return {Delivery::broken, wrote.error()};
  if (rest.size() == message.bytes.size() && !rest.empty()) return {Delivery::full, {}};
  tail.bytes = std::move(rest);
  return {};
}

}  // namespace harness::guardian::link
