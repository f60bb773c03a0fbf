#pragma once

// The OS side of taskkill, implemented per platform (tree_kill_posix.cpp;
// tree_kill_win32.cpp). The portable main has already refused every value that
// is not a plausible pid (target_pid); these never see 0 or a value beyond the
// system's range.

#include <cstdint>
#include <string_view>

namespace taskkill {

// One above the largest pid the system hands out (POSIX: pid_max).
std::uint64_t pid_limit();

// Ends the process `pid` (written `as_written` on the command line): SIGKILL
// with `force`, SIGTERM otherwise; with `tree` also every descendant, found by
// parent pid. A tree is frozen before anything is ended, and searched again
// until no new member appears, so a process that forks meanwhile cannot put a
// child out of reach. Writes one report line per process (SUCCESS on stdout,
// ERROR on stderr) and gives the exit status: exit_success, exit_not_found
// when there is no such process, exit_failure when some could not be ended.
int end_process(std::uint32_t pid, std::string_view as_written, bool force, bool tree);

}  // namespace taskkill
