// `kyr daemon status`: one connection to the seed anchor, one reply, all
// within one deadline. Tests run it many times a second, so it does the least
// it can: no threads, no child process, nothing read from stdin.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kyr/cli.hpp"
#include "kyr/daemon.hpp"
#include "kyr/messages.hpp"
#include "kyr/posix.hpp"
#include "kyr/status_answers.hpp"
#include "kyr/supervisor.hpp"

namespace kyr {

namespace {

using namespace posix;

constexpr std::size_t anchor_file_limit = 256;

// What an anchor file that cannot be read tells: that something is there
// that we cannot use (a link, a FIFO, a directory, a file too long), which
// is the status's "unknown"; anything else is our own call failing.
bool is_about_the_anchor_file(int code) {
  switch (code) {
    case 0:  // not a regular file
    case ELOOP:
    case EFBIG:
    case EACCES:
    case EISDIR:
    case ENXIO:
      return true;
    default:
      return false;
  }
}

// The socket to our own broker; or, when there is none to ask, the answer already given.
std::expected<UniqueFd, int> connect_to_broker(const std::filesystem::path& home, Clock::time_point deadline) {
  auto dir = open_home(home, false);
  if (!dir) {
    write_stderr("kyr: " + dir.error().message + "\n");
    return std::unexpected(dir.error().status);
  }

  auto name = read_small_file(dir->get(), anchor_file_name, anchor_file_limit);
  if (!name) {
    if (name.error().code == ENOENT) return std::unexpected(not_running());
    if (is_about_the_anchor_file(name.error().code)) return std::unexpected(unresponsive_because(name.error().describe()));
    return std::unexpected(failure(name.error()));
  }
  if (name->ends_with('\n')) name->pop_back();
  if (!is_anchor_name(*name)) {
    return std::unexpected(unresponsive_because("the anchor file in KYR_HOME is damaged"));
  }

  UniqueFd socket;
  for (;;) {
    auto connected = connect_to_anchor(*name);
    if (connected) {
      socket = std::move(*connected);
      break;
    }
    const int code = connected.error().code;
    // The anchor file outlives a broker that was killed; nobody listens on its name now.
    if (code == ECONNREFUSED || code == ENOENT) return std::unexpected(not_running());
    if (code != EAGAIN && code != EINTR) return std::unexpected(failure(connected.error()));
    if (milliseconds_until(deadline) == 0) return std::unexpected(unresponsive());
    // The broker's queue is full: it is alive but behind. Try again shortly.
    // An interrupted connect leaves its socket in no state worth asking
    // about: a fresh one is made at once.
    if (code == EAGAIN) ::poll(nullptr, 0, 5);
  }

  auto uid = peer_uid(socket.get());
  if (!uid) return std::unexpected(failure(uid.error()));
  if (*uid != ::geteuid()) {
    return std::unexpected(
        unresponsive_because("the status channel belongs to uid " + std::to_string(*uid) + ", not to us"));
  }
  return socket;
}

int read_reply(int socket, Clock::time_point deadline) {
  Reply reply;
  char buffer[4096];
  for (;;) {
    pollfd readable{socket, POLLIN, 0};
    const int ready = retry_interrupted([&] { return ::poll(&readable, 1, milliseconds_until(deadline)); });
    if (ready < 0) return failure(Error::last_os_error("poll the status channel"));
    if (ready == 0) return unresponsive();  // a stopped or hung broker: the connection is queued, never served
    const ssize_t n = retry_interrupted([&] { return ::read(socket, buffer, sizeof buffer); });
    if (n < 0 && errno == EAGAIN) continue;
    // A broker that ended while it answered: something was there that did not answer.
    if (n < 0 && errno == ECONNRESET) return unresponsive_because(Error::last_os_error("read status").describe());
    if (n < 0) return failure(Error::last_os_error("read status"));
    if (n == 0) return reply.finish();
    if (!reply.add({buffer, static_cast<std::size_t>(n)})) return Reply::too_long();
  }
}

}  // namespace

int run_status(const std::filesystem::path& home) {
  // A reader of our stdout that has gone makes the answer's write fail with
  // EPIPE, which is then said, instead of ending us without a word.
  ::signal(SIGPIPE, SIG_IGN);
  const Clock::time_point deadline = Clock::now() + status_deadline;
  auto socket = connect_to_broker(home, deadline);
  if (!socket) return socket.error();
  return read_reply(socket->get(), deadline);
}

}  // namespace kyr
