#include "common/spawn_posix.hpp"

#include <cerrno>

namespace common {

int spawn_retrying_interrupts(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                              const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  // Bounded: an interruption that never ends is a failure like any other.
  int rc = EINTR;
  for (int attempt = 0; rc == EINTR && attempt < 100; ++attempt) {
    rc = ::posix_spawn(pid, path, actions, attributes, argv, envp);
  }
  return rc;
}

}  // namespace common
