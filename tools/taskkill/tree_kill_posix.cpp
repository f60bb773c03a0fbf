// Tree kill on Linux: descendants are found by walking /proc by parent pid.
// Every process is held by a pidfd from the moment it is found, so a signal
// can never reach a process that took over the pid of one that ended.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "tools/taskkill/options.hpp"
#include "tools/taskkill/tree_kill.hpp"

namespace taskkill {

namespace {

using common::UniqueFd;

// The kernel's own ceiling (PID_MAX_LIMIT), for a system that hides pid_max.
constexpr std::uint64_t fallback_pid_limit = 4194304;
// How long a frozen tree may take to show every member stopped; a process in
// uninterruptible sleep stops only when it wakes.
constexpr auto freeze_patience = std::chrono::seconds(1);

void print(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
}

// pidfd_open and pidfd_send_signal through syscall(): our C library's
// wrappers are declared without C linkage.
UniqueFd open_pidfd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// 0, or the errno of the failure.
int send_signal(const UniqueFd& pidfd, int signal) {
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0) return 0;
  return errno;
}

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  unsigned long long start_time = 0;  // distinguishes a process from a later one with its pid
};

bool read_text(const char* path, std::string& text) {
  UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  char buffer[1024];
  ssize_t n = ::read(file.get(), buffer, sizeof buffer);
  if (n <= 0) return false;
  text.assign(buffer, static_cast<std::size_t>(n));
  return true;
}

// /proc/<pid>/stat: "pid (comm) state ppid ... starttime(22nd) ...". The
// command name may hold spaces and parentheses, so fields count from the last ')'.
std::optional<ProcStat> read_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::string text;
  if (!read_text(path, text)) return std::nullopt;
  std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  ProcStat stat;
  stat.pid = pid;
  std::vector<std::string_view> fields;  // from field 3 (state) on
  std::string_view rest(text);
  rest.remove_prefix(close + 2);
  while (!rest.empty() && fields.size() < 20) {
    std::size_t space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  stat.state = fields[0].front();
  auto number = [](std::string_view field, auto& out) {
    return std::from_chars(field.data(), field.data() + field.size(), out).ec == std::errc{};
  };
  if (!number(fields[1], stat.ppid) || !number(fields[19], stat.start_time)) return std::nullopt;
  return stat;
}

std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> processes;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return processes;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    auto [end, error] = std::from_chars(name, name + std::strlen(name), pid);
    if (error != std::errc{} || *end != '\0' || pid <= 0) continue;
    if (auto stat = read_stat(pid)) processes.push_back(*stat);
  }
  ::closedir(proc);
  return processes;
}

struct Member {
  ProcStat stat;
  UniqueFd pidfd;
  bool frozen = false;
};

// A pidfd for the process that `seen` describes, or nothing when that process
// is gone (its pid may meanwhile belong to another one).
std::optional<Member> hold(const ProcStat& seen) {
  UniqueFd pidfd = open_pidfd(seen.pid);
  if (!pidfd) return std::nullopt;
  // Read after the pidfd exists, and checked alive after the read: the stat is
  // then that of the pidfd's process, which keeps its pid while it lives.
  auto now = read_stat(seen.pid);
  if (!now || now->start_time != seen.start_time || now->ppid != seen.ppid) return std::nullopt;
  if (send_signal(pidfd, 0) == ESRCH) return std::nullopt;
  return Member{*now, std::move(pidfd)};
}

// Stopped, gone, or in uninterruptible sleep. A process leaves that sleep only
// through the kernel's signal check, where its pending SIGSTOP holds it; and
// the parent of a vfork() child sleeps there until the child, which the walk
// finds and freezes too, execs or ends: waiting for it to stop would never end.
bool is_still(const Member& member) {
  if (send_signal(member.pidfd, 0) == ESRCH) return true;
  auto stat = read_stat(member.stat.pid);
  if (!stat) return true;
  switch (stat->state) {
    case 'T': case 't': case 'Z': case 'X': case 'D': return true;
    default: return false;
  }
}

// SIGSTOP takes hold when the target next passes the kernel's signal check;
// until then it could still fork. Wait until every frozen member is still.
void wait_until_still(const std::vector<Member>& members) {
  const auto give_up = std::chrono::steady_clock::now() + freeze_patience;
  for (const Member& member : members) {
    while (member.frozen && !is_still(member) && std::chrono::steady_clock::now() < give_up) {
      ::poll(nullptr, 0, 1);
    }
  }
}

void freeze(Member& member) { member.frozen = send_signal(member.pidfd, SIGSTOP) == 0; }

// The process and all its descendants, each frozen. Searched again after every
// round of freezing until a search finds no one new: a member frozen after it
// forked has its child found by the next search.
std::vector<Member> freeze_tree(Member root) {
  const pid_t self = ::getpid();
  std::vector<Member> members;
  std::unordered_set<pid_t> known{root.stat.pid};
  freeze(root);
  members.push_back(std::move(root));
  for (;;) {
    wait_until_still(members);
    bool grew = false;
    for (const ProcStat& process : all_processes()) {
      if (process.pid == self || known.contains(process.pid) || !known.contains(process.ppid)) continue;
      auto member = hold(process);
      if (!member) continue;
      known.insert(process.pid);
      freeze(*member);
      members.push_back(std::move(*member));
      grew = true;
    }
    if (!grew) return members;
  }
}

std::string reason_for(int code) {
  if (code == EPERM) return "Access is denied.";
  return common::os_error_text(code) + ".";
}

}  // namespace

std::uint64_t pid_limit() {
  std::string text;
  std::uint64_t limit = 0;
  if (read_text("/proc/sys/kernel/pid_max", text)) {
    std::from_chars(text.data(), text.data() + text.size(), limit);
  }
  return limit > 1 ? limit : fallback_pid_limit;
}

int end_process(std::uint32_t pid, std::string_view as_written, bool force, bool tree) {
  const int signal = force ? SIGKILL : SIGTERM;
  std::optional<Member> root;
  if (auto stat = read_stat(static_cast<pid_t>(pid))) root = hold(*stat);
  if (!root) {
    print(stderr, not_found_line(as_written));
    return exit_not_found;
  }
  if (root->stat.pid == ::getpid()) {
    print(stderr, failure_lines(pid, std::nullopt, "This is the taskkill process itself."));
    return exit_failure;
  }
  if (!tree) {
    if (int error = send_signal(root->pidfd, signal); error != 0 && error != ESRCH) {
      print(stderr, failure_lines(pid, std::nullopt, reason_for(error)));
      return exit_failure;
    }
    print(stdout, success_line(force, pid, std::nullopt));
    return exit_success;
  }

  std::vector<Member> members = freeze_tree(std::move(*root));
  int status = exit_success;
  // Descendants first, the root last, as Windows reports a tree.
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    const auto member_pid = static_cast<std::uint32_t>(member->stat.pid);
    const auto parent = static_cast<std::uint32_t>(member->stat.ppid);
    if (int error = send_signal(member->pidfd, signal); error != 0 && error != ESRCH) {
      print(stderr, failure_lines(member_pid, parent, reason_for(error)));
      status = exit_failure;
    } else {
      print(stdout, success_line(force, member_pid, parent));
    }
  }
  // A stopped process acts on SIGTERM only once it runs again.
  if (!force) {
    for (Member& member : members) {
      if (member.frozen) send_signal(member.pidfd, SIGCONT);
    }
  }
  return status;
}

}  // namespace taskkill
