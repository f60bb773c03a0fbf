#pragma once

// What taskkill's POSIX files share (proc_posix.cpp, guardian_posix.cpp,
// tree_kill_posix.cpp). Not part of the seam in tree_kill.hpp.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/proc_posix.hpp"
#include "common/unique_fd.hpp"

namespace taskkill::posix {

// --- /proc ---------------------------------------------------------------------

using common::proc::ProcStat;
using common::proc::all_processes;
using common::proc::kernel_thread_flag;
using common::proc::read_stat;
using common::proc::read_text;

// Every thread of the process is stopped, gone, or in uninterruptible sleep:
// any thread of a process may fork.
bool every_thread_still(pid_t pid);

// --- the guardian ----------------------------------------------------------------

// A process of our own that continues whatever taskkill stopped, once
// taskkill is gone, however it went (tree_kill_posix.cpp tells why). To be
// made with the interrupts held, so that it keeps them held. When it cannot be
// started (a tree that fills the process table is a reason to kill it), the
// walk goes on without.
class Guardian {
 public:
  Guardian();
  // Closing our end tells the guardian we are done; it ends after continuing
  // what it was given, every process of which we have ended by then.
  ~Guardian();
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;

  // To be called before the process of `pidfd` is stopped.
  void entrust(const common::UniqueFd& pidfd);

 private:
  common::UniqueFd socket_;
  pid_t pid_ = -1;
};

}  // namespace taskkill::posix
