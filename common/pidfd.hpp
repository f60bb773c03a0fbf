#pragma once

// Linux only: a descriptor that names one process for as long as it is held.
// A signal sent through it can never reach another process that took over
// the pid of the one it names, and it turns readable once that process has
// ended, reaped or not.

#include <sys/types.h>

#include <expected>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace common {

// pidfd_open: the process `pid` as it is now; ESRCH when there is none.
std::expected<UniqueFd, Error> open_pidfd(pid_t pid);

// Whether a failure of open_pidfd means that the kernel has no pidfds at all
// (ENOSYS: before Linux 5.3), rather than that this one call was refused: a
// descriptor limit (EMFILE, ENFILE) or a lack of memory is no old kernel.
bool lacks_pidfds(const Error& error);

// pidfd_send_signal; signal 0 only checks that the process still exists.
// ESRCH once it has ended, EPERM when it is not ours to signal.
std::expected<void, Error> signal_pidfd(int pidfd, int signal);
inline std::expected<void, Error> signal_pidfd(const UniqueFd& pidfd, int signal) {
  return signal_pidfd(pidfd.get(), signal);
}

// The process has ended (it may still be a zombie); never blocks.
bool has_ended(int pidfd);
inline bool has_ended(const UniqueFd& pidfd) { return has_ended(pidfd.get()); }

}  // namespace common
