#pragma once

// What taskkill's POSIX files share (proc_posix.cpp, continue_guard_posix.cpp,
// tree_kill_posix.cpp). Not part of the seam in tree_kill.hpp.
//
// Every read here tells "no such process" apart from "could not be read": a
// tree kill that took a failed read for an ended process would leave it
// running, or miss an ancestor and signal it.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/proc_posix.hpp"
#include "common/unique_fd.hpp"

namespace taskkill::posix {

using common::Error;
using common::proc::ProcStat;
using common::proc::kernel_thread_flag;
using common::proc::read_text;

// --- /proc ---------------------------------------------------------------------

// What /proc/<pid>/stat says; nothing when there is no such process (the
// file is missing, or its process went while it was read).
std::expected<std::optional<ProcStat>, Error> read_stat(pid_t pid);

// Every process that /proc lists, except those that ended while it was read.
std::expected<std::vector<ProcStat>, Error> list_processes();

// Whether this kernel lists each thread's children (/proc/<pid>/task/<tid>/children).
bool lists_children();

// The children of the process `pid` as its threads' children files list
// them; reliable for a process that is stopped, which cannot fork. Empty when
// the process has ended.
std::expected<std::vector<pid_t>, Error> children_of(pid_t pid);

// Every thread of the process is stopped, gone, or in uninterruptible sleep:
// any thread of a process may fork.
std::expected<bool, Error> every_thread_still(pid_t pid);

// --- processes held by a pidfd ------------------------------------------------

struct Held {
  ProcStat stat;  // read while the pidfd's process was alive: its own
  common::UniqueFd pidfd;
};

// The process `pid` held by a pidfd, with its stat read after the pidfd was
// opened and the pidfd checked alive after the read, so that the stat cannot
// describe a process that took over the pid. Nothing when it has ended.
std::expected<std::optional<Held>, Error> hold(pid_t pid);

// The process of `pidfd` has ended (it may be a zombie); never blocks.
std::expected<bool, Error> has_ended(const common::UniqueFd& pidfd);

// Waits until the process of `pidfd` has ended, up to `timeout_ms`.
std::expected<bool, Error> wait_ended(const common::UniqueFd& pidfd, int timeout_ms);

// pidfd_send_signal, retried when interrupted. ESRCH once it has ended.
std::expected<void, Error> send_signal(const common::UniqueFd& pidfd, int signal);

// --- the continue guard -------------------------------------------------------

// A process of our own that continues whatever taskkill stopped, once
// taskkill is gone, however it went (tree_kill_posix.cpp tells why). To be
// made with the interrupts held, so that it keeps them held. When it cannot be
// started (a tree that fills the process table is a reason to kill it), the
// walk goes on without. It lets go of the pidfds of processes that have ended,
// so that it holds no more descriptors than taskkill has stopped processes.
class ContinueGuard {
 public:
  ContinueGuard();
  // Closing our end tells the guard we are done; it ends after continuing
  // what it was given, every process of which we have ended by then.
  ~ContinueGuard();
  ContinueGuard(const ContinueGuard&) = delete;
  ContinueGuard& operator=(const ContinueGuard&) = delete;

  // To be called before the process of `pidfd` is stopped.
  void entrust(const common::UniqueFd& pidfd);

 private:
  common::UniqueFd socket_;
  pid_t pid_ = -1;
};

}  // namespace taskkill::posix
