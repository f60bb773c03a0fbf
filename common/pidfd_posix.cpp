#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "common/pidfd.hpp"

// Both calls go through syscall(): glibc 2.36 declares its wrappers without C
// linkage for C++.

namespace common {

std::expected<UniqueFd, Error> open_pidfd(pid_t pid) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
  if (!pidfd) return std::unexpected(Error::last_os_error([&] { return "pidfd_open " + std::to_string(pid); }));
  return pidfd;
}

std::expected<void, Error> signal_pidfd(int pidfd, int signal) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u) == 0) return {};
  return std::unexpected(Error::last_os_error("pidfd_send_signal"));
}

bool has_ended(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  return ::poll(&ended, 1, 0) == 1;
}

}  // namespace common
