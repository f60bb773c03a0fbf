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


DWORD milliseconds_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

}  // namespace

int run_status(const std::filesystem::path& home) {
  const Clock::time_point deadline = Clock::now() + status_deadline;
  auto opened = open_home(home);
  if (!opened) {
    write_stderr("kyr: " + opened.error() + "\n");
    return exit_usage;
  }
  const std::wstring name = anchor_pipe_name(*opened);

  UniqueHandle pipe;
  for (;;) {
    // Identification only: whoever serves the pipe learns who asks, and cannot act as us.
    pipe.reset(CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) break;
    const DWORD code = GetLastError();
    // A running broker always keeps an instance of its pipe: none means no broker.
    if (code == ERROR_FILE_NOT_FOUND) return not_running();
    if (code == ERROR_ACCESS_DENIED) {
      return unresponsive_because("the status channel of " + quoted_home(home) + " belongs to another user");
    }
    if (code != ERROR_PIPE_BUSY) return unresponsive_because(last_error("open the status channel").describe());
    // Every instance is taken: the broker is alive but behind, or stopped.
    const DWORD left = milliseconds_until(deadline);
    if (left == 0) return unresponsive();
    WaitNamedPipeW(name.c_str(), left);  // however it ends, the next open tells
  }

  const UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return unresponsive_because(last_error("CreateEventW").describe());
  std::string reply;
  char buffer[4096];
  for (;;) {
    const DWORD left = milliseconds_until(deadline);
    if (left == 0) return unresponsive();
    OVERLAPPED read{};
    read.hEvent = event.get();
    DWORD got = 0;
    if (!ReadFile(pipe.get(), buffer, sizeof buffer, &got, &read)) {
      DWORD code = GetLastError();
      if (code == ERROR_IO_PENDING) {
        // A stopped or hung broker: the connection was made by the system, but nobody answers it.
        if (WaitForSingleObject(event.get(), left) != WAIT_OBJECT_0) {
          CancelIoEx(pipe.get(), &read);
          GetOverlappedResult(pipe.get(), &read, &got, TRUE);
          return unresponsive();
        }
        code = GetOverlappedResult(pipe.get(), &read, &got, FALSE) ? ERROR_SUCCESS : GetLastError();
      }
      if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) break;  // the broker closed its end: all said
      if (code != ERROR_SUCCESS) return unresponsive_because(Error::from_os(static_cast<int>(code), "read status").describe());
    }
    reply.append(buffer, got);
    if (reply.size() > reply_limit) return unresponsive_because("the status reply is too long");
  }
  if (!reply.starts_with(std::string(running_line) + "\n")) return unresponsive();
  write_stdout(reply);
  return exit_ok;
}

}  // namespace kyr
