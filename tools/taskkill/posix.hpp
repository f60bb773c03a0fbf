#pragma once

// What taskkill's POSIX files share (proc_posix.cpp, guardian_posix.cpp,
// tree_kill_posix.cpp). Not part of the seam in tree_kill.hpp.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace taskkill::posix {

// --- /proc ---------------------------------------------------------------------

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  unsigned long flags = 0;
  unsigned long long start_time = 0;  // distinguishes a process from a later one with its pid
};

// PF_KTHREAD among the flags of /proc/<pid>/stat.
inline constexpr unsigned long kernel_thread_flag = 0x00200000;

// The text of a small file such as /proc/sys/kernel/pid_max (its first KiB);
// false when it cannot be read or is empty.
bool read_text(const char* path, std::string& text);

// What /proc/<pid>/stat says, or nothing when there is no such process.
std::optional<ProcStat> read_stat(pid_t pid);

// Every process that /proc lists.
std::vector<ProcStat> all_processes();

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
