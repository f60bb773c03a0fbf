// `kyr daemon status`: one connection to the seed anchor's pipe, one reply,
// all within one deadline. Tests run it many times a second, so it does the
// least it can: no threads, no child process, nothing read from stdin.

#include <chrono>
#include <string>

#include "common/error.hpp"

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
  auto published = published_anchor(*opened);
  if (!published) return std::unexpected(unresponsive_because(published.error()));
  if (!*published) return std::unexpected(not_running());
  const std::wstring& name = **published;
  for (;;) {
    auto pipe = open_anchor(name);
    if (pipe) return std::move(*pipe);
    const int code = pipe.error().code;
    // The anchor file outlives a broker that was ended outright; a running
    // broker always keeps an instance of its pipe: none means no broker.
    if (code == ERROR_FILE_NOT_FOUND) return std::unexpected(not_running());
    if (code == ERROR_ACCESS_DENIED) {
      const std::string why = pipe.error().text == common::os_error_text(ERROR_ACCESS_DENIED)
                                  ? "it belongs to another user"
                                  : pipe.error().text;
      return std::unexpected(unresponsive_because("the status channel of " + quoted_home(home) + " is not ours: " + why));
    }
    if (code != ERROR_PIPE_BUSY) return std::unexpected(unresponsive_because(pipe.error().describe()));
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
