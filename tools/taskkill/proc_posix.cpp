// The threads of one process, read from /proc.

#include <cstdio>

#include "common/proc_posix.hpp"
#include "tools/taskkill/posix.hpp"

namespace taskkill::posix {

namespace {

// Stopped, gone, or in uninterruptible sleep. A thread leaves that sleep only
// through the kernel's signal check, where its pending SIGSTOP holds it; and
// the parent of a vfork() child sleeps there until the child, which the walk
// finds and ends too, execs or ends: waiting for it to stop would never end.
bool is_still_state(char state) {
  switch (state) {
    case 'T': case 't': case 'Z': case 'X': case 'x': case 'D': return true;
    default: return false;
  }
}

}  // namespace

bool every_thread_still(pid_t pid) {
  char tasks[64];
  std::snprintf(tasks, sizeof tasks, "/proc/%d/task", static_cast<int>(pid));
  return common::proc::each_numbered_entry(tasks, [&](pid_t tid) {
    char path[96];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid), static_cast<int>(tid));
    auto stat = common::proc::read_stat_file(path, tid);
    return !stat || is_still_state(stat->state);
  });
}

}  // namespace taskkill::posix
