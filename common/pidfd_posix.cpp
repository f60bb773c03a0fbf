#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/pidfd.hpp"

// Both calls go through syscall(): glibc 2.36 declares its wrappers without C
// linkage for C++.

namespace common {

namespace {

// Made again for as long as it fails with EINTR: a signal that came during
// the call says nothing about the process.
template <class Call>
long retry_interrupted(Call&& call) {
  for (;;) {
    const long result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace

std::expected<UniqueFd, Error> open_pidfd(pid_t pid) {
  UniqueFd pidfd(static_cast<int>(retry_interrupted([&] { return ::syscall(SYS_pidfd_open, pid, 0u); })));
  if (!pidfd) return std::unexpected(Error::last_os_error([&] { return "pidfd_open " + std::to_string(pid); }));
  return pidfd;
}

bool lacks_pidfds(const Error& error) { return error.code == ENOSYS; }

std::expected<void, Error> signal_pidfd(int pidfd, int signal) {
  if (retry_interrupted([&] { return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u); }) == 0) return {};
  return std::unexpected(Error::last_os_error("pidfd_send_signal"));
}

bool has_ended(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  return retry_interrupted([&] { return ::poll(&ended, 1, 0); }) == 1;
}

}  // namespace common
