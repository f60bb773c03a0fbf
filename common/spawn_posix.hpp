#pragma once

// POSIX only: the one way the tree starts a child with posix_spawn.

#include <spawn.h>
#include <sys/types.h>

namespace common {

// posix_spawn, made again when the child's setup was interrupted (EINTR from
// a file action): posix_spawn has reaped that child already, so starting
// again is safe. posix_spawn's own result: 0, or the error.
int spawn_retrying_interrupts(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                              const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);

}  // namespace common
