#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/pidfd.hpp"
#include "common/system_support.hpp"

namespace common {

namespace {

std::string needed(const std::string& seen) {
  utsname system{};
  const std::string release = ::uname(&system) == 0 ? std::string(system.release) : std::string("unknown");
  return "Linux 5.4 or later is needed (pidfd_open and waitid P_PIDFD); this kernel is " + release + ": " + seen;
}

}  // namespace

std::optional<std::string> missing_system_support() {
  // Before 5.3 there is no pidfd_open at all (ENOSYS).
  auto self = open_pidfd(::getpid());
  if (!self && lacks_pidfds(self.error())) return needed(self.error().describe());
  if (!self) return "cannot tell whether this system has pidfds: " + self.error().describe();
  // Our own process is not our child: a kernel that knows P_PIDFD says so
  // (ECHILD); 5.3 does not know the id type (EINVAL).
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(self->get()), &info, WEXITED | WNOHANG) != 0 && errno == EINVAL) {
    return needed(Error::last_os_error("waitid P_PIDFD").describe());
  }
  return std::nullopt;
}

}  // namespace common
