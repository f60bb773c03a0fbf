// Tree kill on Linux: descendants are found by walking /proc by parent pid.
// Every process is held by a pidfd from the moment it is found, so a signal
// can never reach a process that took over the pid of one that ended.
//
// Some processes get no signal of any kind, not even SIGSTOP: pid 1, kernel
// threads (they ignore signals, so a report of their end would be false), and
// every ancestor of taskkill, among them whoever asked for the kill. A tree
// walk does not go below such a process either.
//
// A tree is ended one generation at a time: the members found last are
// stopped, /proc is searched once for their children, and they are ended right
// after. Ending a member before its children are known would not do: its
// children pass to a reaper at its end, and nothing marks them as ours any
// more; one it forks between a search and its end would escape. A stopped
// process cannot fork, so the search is complete; and the only processes ever
// stopped are the generation about to end, for the length of one search. No
// cgroup freezer is needed, and none is there in general.
// Two things could still leave a process stopped, and both are closed:
// - an interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT) is held back during the
//   walk; it ends the walk after the current generation and takes effect once
//   the report of what was ended is written;
// - SIGKILL cannot be held back: before a member is stopped its pidfd goes to
//   a guardian process, which continues every process it was given once
//   taskkill has gone, however it went. For a process already ended that
//   is a no-op.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/pidfd.hpp"
#include "common/unique_fd.hpp"
#include "tools/taskkill/options.hpp"
#include "tools/taskkill/tree_kill.hpp"

namespace taskkill {

namespace {

using common::UniqueFd;

// The kernel's own ceiling (PID_MAX_LIMIT), for a system that hides pid_max.
constexpr std::uint64_t fallback_pid_limit = 4194304;
// How long a generation may take to show every member stopped; a process in
// uninterruptible sleep stops only when it wakes.
constexpr auto freeze_patience = std::chrono::seconds(1);
constexpr timespec still_poll{0, 20'000};
// PF_KTHREAD among the flags of /proc/<pid>/stat.
constexpr unsigned long kernel_thread_flag = 0x00200000;
constexpr int interrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void print(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
}

// 0, or the errno of the failure.
int send_signal(const UniqueFd& pidfd, int signal) {
  const auto sent = common::signal_pidfd(pidfd, signal);
  return sent ? 0 : sent.error().code;
}

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  unsigned long flags = 0;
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

// "pid (comm) state ppid ... flags(9th) ... starttime(22nd) ...". The command
// name may hold spaces and parentheses, so fields count from the last ')'.
std::optional<ProcStat> read_stat_file(const char* path, pid_t pid) {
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
  if (!number(fields[1], stat.ppid) || !number(fields[6], stat.flags) || !number(fields[19], stat.start_time)) {
    return std::nullopt;
  }
  return stat;
}

std::optional<ProcStat> read_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  return read_stat_file(path, pid);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Calls `visit` with every number that names an entry of `path` (/proc, or a
// process's task directory) until it returns false; false if it did.
bool each_numbered_entry(const char* path, const std::function<bool(pid_t)>& visit) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path));
  if (!dir) return true;
  while (dirent* entry = ::readdir(dir.get())) {
    pid_t number = 0;
    const char* name = entry->d_name;
    auto [end, error] = std::from_chars(name, name + std::strlen(name), number);
    if (error != std::errc{} || *end != '\0' || number <= 0) continue;
    if (!visit(number)) return false;
  }
  return true;
}

std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> processes;
  each_numbered_entry("/proc", [&](pid_t pid) {
    if (auto stat = read_stat(pid)) processes.push_back(*stat);
    return true;
  });
  return processes;
}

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

// Every thread is still: any thread of a process may fork.
bool every_thread_still(pid_t pid) {
  char tasks[64];
  std::snprintf(tasks, sizeof tasks, "/proc/%d/task", static_cast<int>(pid));
  return each_numbered_entry(tasks, [&](pid_t tid) {
    char path[96];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid), static_cast<int>(tid));
    auto stat = read_stat_file(path, tid);
    return !stat || is_still_state(stat->state);
  });
}

// What must never be signalled: pid 1, kernel threads, and the ancestors of
// taskkill, each known by its start time too, so that a process that took
// over the pid of one that ended since is not taken for it.
class Untouchable {
 public:
  Untouchable() {
    std::unordered_set<pid_t> seen;
    for (pid_t pid = ::getppid(); pid > 0 && seen.insert(pid).second;) {
      auto stat = read_stat(pid);
      if (!stat) break;
      ancestors_.push_back(*stat);
      pid = stat->ppid;
    }
  }

  bool covers(const ProcStat& process) const {
    if (process.pid == 1 || (process.flags & kernel_thread_flag) != 0) return true;
    for (const ProcStat& ancestor : ancestors_) {
      if (ancestor.pid == process.pid && ancestor.start_time == process.start_time) return true;
    }
    return false;
  }

 private:
  std::vector<ProcStat> ancestors_;
};

// Holds SIGINT, SIGTERM, SIGHUP and SIGQUIT back while it lives; restoring
// the signal mask delivers any that arrived meanwhile.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t held;
    ::sigemptyset(&held);
    for (int signal : interrupts) ::sigaddset(&held, signal);
    ::sigprocmask(SIG_BLOCK, &held, &saved_);
  }
  ~InterruptsHeld() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

  // One arrived that will take effect once the mask is restored.
  bool arrived() const {
    sigset_t pending;
    ::sigpending(&pending);
    for (int signal : interrupts) {
      if (::sigismember(&pending, signal) == 1 && ::sigismember(&saved_, signal) == 0) return true;
    }
    return false;
  }

 private:
  sigset_t saved_;
};

// The guardian's side: collects pidfds from `socket` until taskkill's end
// closes it, then continues every process they name.
[[noreturn]] void guard(int socket) {
  // Our caller reads taskkill's output to its end: the guardian keeps no copy of it.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = 0; stream < 3; ++stream) {
    if (null < 0 || ::dup2(null, stream) < 0) ::close(stream);
  }
  std::vector<UniqueFd> entrusted;
  for (;;) {
    char byte;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) continue;
    int pidfd;
    std::memcpy(&pidfd, CMSG_DATA(header), sizeof pidfd);
    entrusted.emplace_back(pidfd);
  }
  for (const UniqueFd& pidfd : entrusted) send_signal(pidfd, SIGCONT);
  ::_exit(0);
}

// A process of our own that continues whatever taskkill stopped, once
// taskkill is gone (see the top of this file). Forked with the interrupts
// held, so that it keeps them held. When it cannot be started (a tree that
// fills the process table is a reason to kill it), the walk goes on without.
class Guardian {
 public:
  Guardian() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    UniqueFd ours(ends[0]), theirs(ends[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ours.reset();
      guard(theirs.get());
    }
    if (pid < 0) return;
    pid_ = pid;
    socket_ = std::move(ours);
  }
  // Closing our end tells the guardian we are done; it ends after continuing
  // what it was given, every process of which we have ended by then.
  ~Guardian() {
    socket_.reset();
    while (pid_ > 0 && ::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;

  // To be called before the process of `pidfd` is stopped.
  void entrust(const UniqueFd& pidfd) {
    if (!socket_) return;
    char byte = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = pidfd.get();
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    while (::sendmsg(socket_.get(), &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }

 private:
  UniqueFd socket_;
  pid_t pid_ = -1;
};

enum class Fate { not_reached, ended, refused, failed };

struct Member {
  ProcStat stat;
  UniqueFd pidfd;
  std::optional<std::uint32_t> parent;  // shown in the report of a tree
  bool frozen = false;
  Fate fate = Fate::not_reached;
  int error = 0;  // of a failed end
};

// A pidfd for the process that `seen` describes, or nothing when that process
// is gone (its pid may meanwhile belong to another one).
std::optional<Member> hold(const ProcStat& seen) {
  auto pidfd = common::open_pidfd(seen.pid);
  if (!pidfd) return std::nullopt;
  // Read after the pidfd exists, and checked alive after the read: the stat is
  // then that of the pidfd's process, which keeps its pid while it lives.
  auto now = read_stat(seen.pid);
  if (!now || now->start_time != seen.start_time || now->ppid != seen.ppid) return std::nullopt;
  if (send_signal(*pidfd, 0) == ESRCH) return std::nullopt;
  Member member;
  member.stat = *now;
  member.pidfd = std::move(*pidfd);
  return member;
}

void freeze(Member& member, Guardian& guardian) {
  if (member.fate == Fate::refused) return;
  guardian.entrust(member.pidfd);
  member.frozen = send_signal(member.pidfd, SIGSTOP) == 0;
}

// SIGSTOP takes hold when a thread next passes the kernel's signal check;
// until then it could still fork.
void wait_until_still(const std::vector<Member>& members, std::size_t first, std::size_t end) {
  const auto give_up = std::chrono::steady_clock::now() + freeze_patience;
  for (std::size_t i = first; i < end; ++i) {
    const Member& member = members[i];
    while (member.frozen && !common::has_ended(member.pidfd) && !every_thread_still(member.stat.pid) &&
           std::chrono::steady_clock::now() < give_up) {
      ::nanosleep(&still_poll, nullptr);
    }
  }
}

// Adds the children of members[first, end) that are not known yet, each held.
void add_children(std::vector<Member>& members, std::size_t first, std::size_t end,
                  std::unordered_set<pid_t>& known, const Untouchable& untouchable) {
  std::unordered_map<pid_t, std::size_t> parents;
  for (std::size_t i = first; i < end; ++i) {
    if (members[i].fate != Fate::refused) parents.emplace(members[i].stat.pid, i);
  }
  if (parents.empty()) return;
  for (const ProcStat& process : all_processes()) {
    const auto parent = parents.find(process.ppid);
    if (parent == parents.end() || known.contains(process.pid)) continue;
    auto member = hold(process);
    // A parent pid names our member only while it has not ended: after that
    // its pid may belong to another process, with children of its own.
    if (!member || common::has_ended(members[parent->second].pidfd)) continue;
    known.insert(process.pid);
    member->parent = static_cast<std::uint32_t>(process.ppid);
    if (untouchable.covers(member->stat)) member->fate = Fate::refused;
    members.push_back(std::move(*member));
  }
}

void end_member(Member& member, int signal) {
  if (member.fate == Fate::refused) return;
  const int error = send_signal(member.pidfd, signal);
  // A stopped process acts on SIGTERM only once it runs again.
  if (member.frozen && signal != SIGKILL) send_signal(member.pidfd, SIGCONT);
  member.error = error;
  member.fate = error == 0 || error == ESRCH ? Fate::ended : Fate::failed;
}

// The tree under `root`, ended one generation at a time; every member found,
// root first. An interrupt ends the walk between two generations.
std::vector<Member> end_tree(Member root, int signal, const Untouchable& untouchable,
                             const InterruptsHeld& interrupts) {
  std::vector<Member> members;
  std::unordered_set<pid_t> known{root.stat.pid, ::getpid()};
  members.push_back(std::move(root));
  Guardian guardian;
  // The generation is members[first, end); its children, found meanwhile, the next one.
  for (std::size_t first = 0, end = 1; first < end && !interrupts.arrived();) {
    for (std::size_t i = first; i < end; ++i) freeze(members[i], guardian);
    wait_until_still(members, first, end);
    add_children(members, first, end, known, untouchable);
    for (std::size_t i = first; i < end; ++i) end_member(members[i], signal);
    first = std::exchange(end, members.size());
  }
  return members;
}

std::string reason_for(int code) {
  if (code == EPERM) return "Access is denied.";
  return common::os_error_text(code) + ".";
}

// Descendants first, the root last, as Windows reports a tree.
int report(const std::vector<Member>& members, bool force) {
  int status = exit_success;
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    const auto pid = static_cast<std::uint32_t>(member->stat.pid);
    switch (member->fate) {
      case Fate::not_reached:
        break;
      case Fate::ended:
        print(stdout, success_line(force, pid, member->parent));
        break;
      case Fate::refused:
        print(stderr, failure_lines(pid, member->parent, critical_reason));
        status = exit_failure;
        break;
      case Fate::failed:
        print(stderr, failure_lines(pid, member->parent, reason_for(member->error)));
        status = exit_failure;
        break;
    }
  }
  return status;
}

}  // namespace

PidRange pid_range() {
  std::string text;
  std::uint64_t limit = 0;
  if (read_text("/proc/sys/kernel/pid_max", text)) {
    std::from_chars(text.data(), text.data() + text.size(), limit);
  }
  return PidRange{1, limit > 1 ? limit : fallback_pid_limit};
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
  const Untouchable untouchable;
  if (untouchable.covers(root->stat)) root->fate = Fate::refused;
  if (tree) root->parent = static_cast<std::uint32_t>(root->stat.ppid);
  if (!tree || root->fate == Fate::refused) {
    end_member(*root, signal);
    std::vector<Member> alone;
    alone.push_back(std::move(*root));
    return report(alone, force);
  }

  const InterruptsHeld interrupts;
  const int status = report(end_tree(std::move(*root), signal, untouchable, interrupts), force);
  // An interrupt that arrived takes effect as the mask is restored, when
  // `interrupts` goes: the report must be out before.
  std::fflush(nullptr);
  return status;
}

}  // namespace taskkill
