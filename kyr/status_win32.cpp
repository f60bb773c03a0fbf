// `kyr daemon status`: one connection to the seed anchor's pipe, one reply,
// all within one deadline. Tests run it many times a second, so it does the
// least it can: no threads, no child process, nothing read from stdin.

#include <chrono>
#include <string>

#include "kyr/cli.hpp"
#include "kyr/daemon.hpp"
#include "kyr/messages.hpp"
#include "kyr/status_answers.hpp"
#include "kyr/supervisor.hpp"
#include "kyr/win32.hpp"

namespace kyr {

namespace {

using namespace win32;

// The pipe to our own broker; or, when there is none to ask, the answer already given.
std::expected<UniqueHandle, int> connect_to_broker(const std::filesystem::path& home, Clock::time_point deadline) {
  auto opened = open_home(home);
  if (!opened) {
    write_stderr("kyr: " + opened.error() + "\n");
    return std::unexpected(exit_usage);
  }
  const std::wstring name = anchor_pipe_name(*opened);
  for (;;) {
    // Identification only: whoever serves the pipe learns who asks, and cannot act as us.
    UniqueHandle pipe(CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) return pipe;
    const DWORD code = GetLastError();
    // A running broker always keeps an instance of its pipe: none means no broker.
    if (code == ERROR_FILE_NOT_FOUND) return std::unexpected(not_running());
    if (code == ERROR_ACCESS_DENIED) {
      return std::unexpected(
          unresponsive_because("the status channel of " + quoted_home(home) + " belongs to another user"));
    }
    if (code != ERROR_PIPE_BUSY) {
      const Error error = Error::from_os(static_cast<int>(code), "open the status channel");
      return std::unexpected(unresponsive_because(error.describe()));
    }
    // Every instance is taken: the broker is alive but behind, or stopped.
    const auto left = static_cast<DWORD>(milliseconds_until(deadline));
    if (left == 0) return std::unexpected(unresponsive());
    WaitNamedPipeW(name.c_str(), left);  // however it ends, the next open tells
  }
}

int read_reply(HANDLE pipe, Clock::time_point deadline) {
  const UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return unresponsive_because(Error::last_os_error("CreateEventW").describe());
  Reply reply;
  char buffer[4096];
  for (;;) {
    const auto left = static_cast<DWORD>(milliseconds_until(deadline));
    if (left == 0) return unresponsive();
    OVERLAPPED read{};
    read.hEvent = event.get();
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &got, &read)) {
      DWORD code = GetLastError();
      if (code == ERROR_IO_PENDING) {
        // A stopped or hung broker: the connection was made by the system, but nobody answers it.
        if (WaitForSingleObject(event.get(), left) != WAIT_OBJECT_0) {
          CancelIoEx(pipe, &read);
          GetOverlappedResult(pipe, &read, &got, TRUE);
          return unresponsive();
        }
        code = GetOverlappedResult(pipe, &read, &got, FALSE) ? ERROR_SUCCESS : GetLastError();
      }
      // The broker closed its end: all said.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return reply.finish();
      if (code != ERROR_SUCCESS) return unresponsive_because(Error::from_os(static_cast<int>(code), "read status").describe());
    }
    if (!reply.add({buffer, got})) return Reply::too_long();
  }
}

}  // namespace

int run_status(const std::filesystem::path& home) {
  const Clock::time_point deadline = Clock::now() + status_deadline;
  auto pipe = connect_to_broker(home, deadline);
  if (!pipe) return pipe.error();
  return read_reply(pipe->get(), deadline);
}

}  // namespace kyr
