/*
 * Makes pipes for a child's output and reads two of them in one thread, with poll choosing
 * whichever is ready, until both reach end of file.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "harness/pipes_posix.hpp"

namespace harness {

using common::Error;
using common::UniqueFd;

std::expected<Pipe, Error> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::last_os_error("pipe2"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::expected<void, Error> drain_pipes(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  const char* names[2] = {"read stdout pipe", "read stderr pipe"};
  int open_count = 2;
  char buffer[64 * 1024];
  while (open_count > 0) {
    // No timeout: a write end left open anywhere, even in this process, keeps the loop waiting.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os_error("poll"));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (fds[i].revents & POLLNVAL) return std::unexpected(Error::from_os(EBADF, names[i]));
      // POLLHUP without POLLIN comes here too, since read returning 0 is what marks the end. One
      // read per wake-up keeps a busy pipe from starving the other.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        fds[i].fd = -1;  // every holder of the write end has closed it; poll skips it from now on
        --open_count;
      } else if (errno != EINTR && errno != EAGAIN) {
        return std::unexpected(Error::last_os_error(names[i]));
      }
    }
  }
  return {};
}

}  // namespace harness
