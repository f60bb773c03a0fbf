#pragma once

// Linux only: reading /proc. A process's stat line, the processes there are,
// a process's command line, and who holds a pipe.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace common::proc {

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = '?';
  unsigned long flags = 0;
  unsigned long long start_time = 0;  // distinguishes a process from a later one with its pid
};

// PF_KTHREAD among the flags of /proc/<pid>/stat.
inline constexpr unsigned long kernel_thread_flag = 0x00200000;

// A zombie or a dead process: it runs no more, though its pid may still be held.
inline bool has_ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// The text of a small file such as /proc/sys/kernel/pid_max (its first KiB);
// false when it cannot be read or is empty.
bool read_text(const char* path, std::string& text);

// What the text of a stat file says; nothing when it is not a stat line.
std::optional<ProcStat> parse_stat(std::string_view text, pid_t pid);

// What a stat file (/proc/<pid>/stat, or a thread's) says; nothing when it cannot be read.
std::optional<ProcStat> read_stat_file(const char* path, pid_t pid);

// What /proc/<pid>/stat says, nothing when no process has the pid, or why it
// could not be read (a descriptor limit, memory): what cannot be read proves
// nothing either way. Interrupted calls are retried.
std::expected<std::optional<ProcStat>, Error> look_up_stat(pid_t pid);

// What /proc/<pid>/stat says, or nothing when there is no such process.
std::optional<ProcStat> read_stat(pid_t pid);

// Calls `visit` with every number that names an entry of `path` (/proc, or a
// process's task directory) until it returns false; false if it did.
bool each_numbered_entry(const char* path, const std::function<bool(pid_t)>& visit);

// Every process that /proc lists.
std::vector<ProcStat> all_processes();

// "pid 4242 (sleep 600)": the pid and the start of its command line (its
// name in /proc when the command line is empty or unreadable).
std::string describe_process(pid_t pid);

// The processes other than this one that hold a descriptor of the pipe whose
// inode is `inode`.
std::vector<pid_t> pipe_holders(unsigned long long inode);

}  // namespace common::proc
