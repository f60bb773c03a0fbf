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
//   a guardian process (guardian_posix.cpp), which continues every process it
//   was given once taskkill has gone, however it went.

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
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
#include "tools/taskkill/posix.hpp"
#include "tools/taskkill/tree_kill.hpp"

namespace taskkill {

namespace {

using common::UniqueFd;
using posix::ProcStat;

// The kernel's own ceiling (PID_MAX_LIMIT), for a system that hides pid_max.
constexpr std::uint64_t fallback_pid_limit = 4194304;
// How long a generation may take to show every member stopped; a process in
// uninterruptible sleep stops only when it wakes.
constexpr auto freeze_patience = std::chrono::seconds(1);
constexpr timespec still_poll{0, 20'000};
constexpr int interrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// 0, or the errno of the failure.
int send_signal(const UniqueFd& pidfd, int signal) {
  const auto sent = common::signal_pidfd(pidfd, signal);
  return sent ? 0 : sent.error().code;
}

// What must never be signalled: pid 1, kernel threads, and the ancestors of
// taskkill, each known by its start time too, so that a process that took
// over the pid of one that ended since is not taken for it.
class Untouchable {
 public:
  Untouchable() {
    std::unordered_set<pid_t> seen;
    for (pid_t pid = ::getppid(); pid > 0 && seen.insert(pid).second;) {
      auto stat = posix::read_stat(pid);
      if (!stat) break;
      ancestors_.push_back(*stat);
      pid = stat->ppid;
    }
  }

  bool covers(const ProcStat& process) const {
    if (process.pid == 1 || (process.flags & posix::kernel_thread_flag) != 0) return true;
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

struct Member {
  ProcStat stat;
  UniqueFd pidfd;
  std::optional<std::uint32_t> parent;  // shown in the report of a tree
  bool frozen = false;
  std::optional<Fate> fate;  // none until it is reached
  int error = 0;             // of a failed end
};

// A pidfd for the process that `seen` describes, or nothing when that process
// is gone (its pid may meanwhile belong to another one).
std::optional<Member> hold(const ProcStat& seen) {
  auto pidfd = common::open_pidfd(seen.pid);
  if (!pidfd) return std::nullopt;
  // Read after the pidfd exists, and checked alive after the read: the stat is
  // then that of the pidfd's process, which keeps its pid while it lives.
  auto now = posix::read_stat(seen.pid);
  if (!now || now->start_time != seen.start_time || now->ppid != seen.ppid) return std::nullopt;
  if (send_signal(*pidfd, 0) == ESRCH) return std::nullopt;
  Member member;
  member.stat = *now;
  member.pidfd = std::move(*pidfd);
  return member;
}

void freeze(Member& member, posix::Guardian& guardian) {
  if (member.fate == Fate::critical) return;
  guardian.entrust(member.pidfd);
  member.frozen = send_signal(member.pidfd, SIGSTOP) == 0;
}

// SIGSTOP takes hold when a thread next passes the kernel's signal check;
// until then it could still fork.
void wait_until_still(const std::vector<Member>& members, std::size_t first, std::size_t end) {
  const auto give_up = std::chrono::steady_clock::now() + freeze_patience;
  for (std::size_t i = first; i < end; ++i) {
    const Member& member = members[i];
    while (member.frozen && !common::has_ended(member.pidfd) && !posix::every_thread_still(member.stat.pid) &&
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
    if (members[i].fate != Fate::critical) parents.emplace(members[i].stat.pid, i);
  }
  if (parents.empty()) return;
  for (const ProcStat& process : posix::all_processes()) {
    const auto parent = parents.find(process.ppid);
    if (parent == parents.end() || known.contains(process.pid)) continue;
    auto member = hold(process);
    // A parent pid names our member only while it has not ended (an ended
    // process, even a zombie, has no children): after that its pid may belong
    // to another process, with children of its own.
    if (!member || common::has_ended(members[parent->second].pidfd)) continue;
    known.insert(process.pid);
    member->parent = static_cast<std::uint32_t>(process.ppid);
    if (untouchable.covers(member->stat)) member->fate = Fate::critical;
    members.push_back(std::move(*member));
  }
}

void end_member(Member& member, int signal) {
  if (member.fate == Fate::critical) return;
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
  posix::Guardian guardian;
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

// Descendants first, the root last, as Windows reports a tree; members the
// walk did not reach are left out.
std::vector<Outcome> outcomes_of(const std::vector<Member>& members) {
  std::vector<Outcome> outcomes;
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    if (!member->fate) continue;
    const auto pid = static_cast<std::uint32_t>(member->stat.pid);
    const std::string reason = *member->fate == Fate::failed ? reason_for(member->error) : std::string();
    outcomes.push_back({pid, member->parent, *member->fate, reason});
  }
  return outcomes;
}

Ending alone(std::uint32_t pid, Fate fate) { return Ending{{Outcome{pid, std::nullopt, fate, {}}}, nullptr}; }

}  // namespace

PidRange pid_range() {
  std::string text;
  std::uint64_t limit = 0;
  if (posix::read_text("/proc/sys/kernel/pid_max", text)) {
    std::from_chars(text.data(), text.data() + text.size(), limit);
  }
  return PidRange{1, limit > 1 ? limit : fallback_pid_limit};
}

Ending end_process(std::uint32_t pid, bool force, bool tree) {
  const int signal = force ? SIGKILL : SIGTERM;
  std::optional<Member> root;
  if (auto stat = posix::read_stat(static_cast<pid_t>(pid))) root = hold(*stat);
  if (!root) return alone(pid, Fate::not_found);
  if (root->stat.pid == ::getpid()) return alone(pid, Fate::itself);
  const Untouchable untouchable;
  if (untouchable.covers(root->stat)) root->fate = Fate::critical;
  if (tree) root->parent = static_cast<std::uint32_t>(root->stat.ppid);
  if (!tree || root->fate == Fate::critical) {
    end_member(*root, signal);
    std::vector<Member> members;
    members.push_back(std::move(*root));
    return Ending{outcomes_of(members), nullptr};
  }
  auto interrupts = std::make_shared<const InterruptsHeld>();
  return Ending{outcomes_of(end_tree(std::move(*root), signal, untouchable, *interrupts)), interrupts};
}

}  // namespace taskkill
