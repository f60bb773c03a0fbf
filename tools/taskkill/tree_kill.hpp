#pragma once

// The OS side of taskkill, implemented per platform (tree_kill_posix.cpp;
// tree_kill_win32.cpp). The portable main has already refused every value that
// is not a plausible pid (target_pid); these never see a value outside the
// system's range.

#include <cstdint>
#include <string_view>

#include "tools/taskkill/options.hpp"

namespace taskkill {

// The pids the system hands out (POSIX: 1 to pid_max).
PidRange pid_range();

// Ends the process `pid` (written `as_written` on the command line): SIGKILL
// with `force`, SIGTERM otherwise; with `tree` also every descendant, found by
// parent pid, so that a process that forks meanwhile cannot put a child out of
// reach. A process that must never be ended (critical_reason) is sent nothing
// at all, and nothing under it is looked for. Writes one report line per
// process (SUCCESS on stdout, ERROR on stderr) and gives the exit status:
// exit_success, exit_not_found when there is no such process, exit_failure
// when some could not be ended.
int end_process(std::uint32_t pid, std::string_view as_written, bool force, bool tree);

}  // namespace taskkill
