#pragma once

// The OS side of taskkill, implemented per platform (tree_kill_posix.cpp;
// tree_kill_win32.cpp). The portable main has already refused every value that
// is not a plausible pid (target_pid); these never see a value outside the
// system's range. They say what became of each process; report.hpp words it.

#include <cstdint>
#include <memory>
#include <vector>

#include "tools/taskkill/options.hpp"
#include "tools/taskkill/report.hpp"

namespace taskkill {

// The pids the system hands out (POSIX: 1 to pid_max).
PidRange pid_range();

struct Ending {
  std::vector<Outcome> outcomes;  // in the order they are reported
  // Interrupts that arrived while a tree was ended are held back while this
  // lives (POSIX), and take effect when it goes: the report is to be written,
  // and flushed, before. Empty when nothing is held.
  std::shared_ptr<const void> interrupts_held;
};

// Ends the process `pid`: SIGKILL with `force`, SIGTERM otherwise; with
// `tree` also every descendant, found by parent pid, so that a process that
// forks meanwhile cannot put a child out of reach. A process that must never
// be ended (Fate::critical) is sent nothing at all, and nothing under it is
// looked for. A process not found is one outcome, Fate::not_found.
Ending end_process(std::uint32_t pid, bool force, bool tree);

}  // namespace taskkill
