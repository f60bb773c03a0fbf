// Tree kill on Linux: descendants are found by walking /proc by parent pid.
// Every process is held by a pidfd from the moment it is found, and what /proc
// says of it is read while that pidfd's process is alive, so neither a signal
// nor a check can be about a process that took over the pid of one that ended.
//
// Some processes get no signal of any kind, not even SIGSTOP: pid 1, kernel
// threads (they ignore signals, so a report of their end would be false), and
// every ancestor of taskkill, among them whoever asked for the kill. A tree
// walk does not go below such a process either.
//
// Failing closed: what cannot be proved is not done. When the ancestors of
// taskkill cannot be read, no process is signalled; when a member's children
// cannot be searched for, that member is not ended (its children would pass
// to a reaper and out of reach) and is reported with the failed call. With
// /F, SUCCESS is said of a process only once its pidfd shows it ended.
//
// A member is ended only once all of its children are held: ending it before
// would hand them to a reaper, and nothing would mark them as ours any more.
// Members are stopped before their children are searched for: a stopped
// process cannot fork, so the search is complete. The walk goes in rounds:
// the members found last are stopped, /proc is searched once for the
// children of every stopped member, and those whose children are all held
// are ended and let go of. Descriptors are bounded: a member whose children do
// not all fit stays stopped, and is searched again once the members below it
// have ended and given their pidfds back. No cgroup freezer is needed, and none
// is there in general.
// Two things could still leave a process stopped, and both are closed:
// - an interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT) is held back during the
//   walk; it ends the walk after the current round, what is still stopped is
//   continued, and it takes effect once the report of what was ended is written;
// - SIGKILL cannot be held back: before a member is stopped its pidfd goes to
//   a continue guard (continue_guard_posix.cpp), which continues every process
//   it was given once taskkill has gone, however it went.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

#include "common/environment.hpp"
#include "common/error.hpp"
#include "common/taskkill_run.hpp"
#include "common/unique_fd.hpp"
#include "tools/taskkill/options.hpp"
#include "tools/taskkill/posix.hpp"
#include "tools/taskkill/tree_kill.hpp"

namespace taskkill {

namespace {

using common::Error;
using common::UniqueFd;
using posix::ProcStat;

// The kernel's own ceiling (PID_MAX_LIMIT), for a system that hides pid_max.
constexpr std::uint64_t fallback_pid_limit = 4194304;
// How long a round's stopped members may take to show every thread still; a
// process in uninterruptible sleep stops only when it wakes.
constexpr auto freeze_patience = std::chrono::seconds(1);
constexpr timespec still_poll{0, 20'000};
// How long a member sent SIGKILL may take to be seen ended.
constexpr int end_patience_ms = 10'000;
// Descriptors kept free of pidfds: /proc reads, the guard's socket, stdio.
constexpr rlim_t reserved_descriptors = 16;
constexpr std::size_t least_pidfds = 2;
constexpr int interrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::string reason_of(const Error& error) {
  if (error.code == EPERM) return "Access is denied.";
  return error.describe() + ".";
}

// What must never be signalled: pid 1, kernel threads, and the ancestors of
// taskkill, each known by its start time too, so that a process that took
// over the pid of one that ended since is not taken for it.
class Untouchable {
 public:
  // The ancestors, each read while a pidfd proves it alive; an error when any
  // of them cannot be read. One whose stat is gone ended meanwhile; its pid may
  // be another's: the walk starts again from our parent as it is now.
  static std::expected<Untouchable, Error> of_caller() {
    constexpr int attempts = 8;
    std::optional<Error> last;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      Untouchable untouchable;
      auto walked = untouchable.walk();
      if (walked && *walked) return untouchable;
      if (!walked) return std::unexpected(walked.error());
    }
    return std::unexpected(Error::from_os(ESRCH, "read the ancestors of taskkill: they kept ending"));
  }

  bool covers(const ProcStat& process) const {
    if (process.pid == 1 || (process.flags & posix::kernel_thread_flag) != 0) return true;
    for (const ProcStat& ancestor : ancestors_) {
      if (ancestor.pid == process.pid && ancestor.start_time == process.start_time) return true;
    }
    return false;
  }

 private:
  // False when an ancestor ended while it was read.
  std::expected<bool, Error> walk() {
    std::unordered_set<pid_t> seen;
    for (pid_t pid = ::getppid(); pid > 0 && seen.insert(pid).second;) {
      auto held = posix::hold(pid);
      if (!held) return std::unexpected(held.error());
      if (!*held) return false;
      ancestors_.push_back((*held)->stat);
      pid = (*held)->stat.ppid;
    }
    return true;
  }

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

// How many pidfds may be open at once: the descriptor limit, less what is
// open already and a reserve.
std::size_t pidfd_budget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
  rlim_t open_now = 0;
  for (int fd = 0; fd < 64 && static_cast<rlim_t>(fd) < limit.rlim_cur; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) open_now = static_cast<rlim_t>(fd) + 1;
  }
  const rlim_t taken = open_now + reserved_descriptors;
  return std::max<std::size_t>(least_pidfds, limit.rlim_cur > taken ? limit.rlim_cur - taken : 0);
}

constexpr std::size_t no_parent = static_cast<std::size_t>(-1);

struct Member {
  enum class Stage {
    held,      // found, not yet stopped
    stopped,   // stopped; its children not yet all held
    finished,  // its fate is known; its pidfd let go of
    released,  // let go of before it was reached; found again under its parent
  };
  ProcStat stat;
  UniqueFd pidfd;
  std::optional<std::uint32_t> parent;  // shown in the report of a tree
  std::size_t parent_index = no_parent;
  std::size_t depth = 0;
  Stage stage = Stage::held;
  bool frozen = false;
  bool some_child_let_go = false;  // in this round: not all its children are held
  bool completing = false;         // in this round: all its children are held, to be ended
  std::optional<Fate> fate;        // none until it is reached
  std::string reason;              // of a failure
};

using Stage = Member::Stage;

// The tree under one root, ended in rounds (see the top of this file).
class TreeKill {
 public:
  TreeKill(Member root, int signal, const Untouchable& untouchable, const InterruptsHeld& interrupts)
      : signal_(signal), untouchable_(untouchable), interrupts_(interrupts), budget_(pidfd_budget()) {
    known_.insert(::getpid());
    add(std::move(root));
  }

  std::vector<Member> run() && {
    while (!interrupts_.arrived() && round()) {
    }
    // Cut short: nothing is left stopped, and nothing unreached is reported.
    for (Member& member : members_) {
      if (member.stage == Stage::stopped) let_go(member, Stage::released);
    }
    return std::move(members_);
  }

 private:
  void add(Member member) {
    known_.insert(member.stat.pid);
    ++open_;
    members_.push_back(std::move(member));
  }

  // Closes the member's pidfd; one let go of before it was reached is
  // continued and forgotten, to be found again.
  void let_go(Member& member, Stage stage) {
    if (stage == Stage::released) {
      if (member.frozen) (void)posix::send_signal(member.pidfd, SIGCONT);
      known_.erase(member.stat.pid);
      member.fate.reset();
    }
    if (member.pidfd) --open_;
    member.pidfd.reset();
    member.stage = stage;
  }

  void refuse(Member& member, const Error& error) {
    member.fate = Fate::failed;
    member.reason = reason_of(error);
    if (member.frozen) (void)posix::send_signal(member.pidfd, SIGCONT);
    let_go(member, Stage::finished);
  }

  // One round; false once nothing is left to do.
  bool round() {
    const std::vector<std::size_t> fresh = stop_held();
    std::vector<std::size_t> parents;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].stage == Stage::stopped) parents.push_back(i);
    }
    if (parents.empty()) return false;
    // The deepest first: they are the likeliest to end and give room back.
    std::stable_sort(parents.begin(), parents.end(),
                     [&](std::size_t a, std::size_t b) { return members_[a].depth > members_[b].depth; });
    auto children = children_of(parents);
    if (!children) {
      for (std::size_t i : parents) refuse(members_[i], children.error());
      return false;
    }
    const std::size_t held_before = members_.size();
    const std::vector<std::size_t> complete = hold_children(parents, *children);
    end_members(complete);
    if (!fresh.empty() || !complete.empty() || members_.size() > held_before) return true;
    return make_room(parents);
  }

  // Stops every member found in the last round; the ones stopped.
  std::vector<std::size_t> stop_held() {
    std::vector<std::size_t> fresh;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      Member& member = members_[i];
      if (member.stage != Stage::held) continue;
      if (untouchable_.covers(member.stat)) {
        member.fate = Fate::critical;
        let_go(member, Stage::finished);
        continue;
      }
      guard_.entrust(member.pidfd);
      auto stopped = posix::send_signal(member.pidfd, SIGSTOP);
      if (!stopped && stopped.error().code != ESRCH) {
        refuse(member, stopped.error());
        continue;
      }
      member.frozen = true;
      member.stage = Stage::stopped;
      fresh.push_back(i);
    }
    wait_until_still(fresh);
    return fresh;
  }

  // SIGSTOP takes hold when a thread next passes the kernel's signal check;
  // until then it could still fork. A member that cannot be seen still is not
  // searched and not ended.
  void wait_until_still(const std::vector<std::size_t>& fresh) {
    const auto give_up = std::chrono::steady_clock::now() + freeze_patience;
    for (std::size_t i : fresh) {
      Member& member = members_[i];
      for (;;) {
        auto ended = posix::has_ended(member.pidfd);
        if (!ended) return refuse(member, ended.error());
        if (*ended) break;
        auto still = posix::every_thread_still(member.stat.pid);
        if (!still) {
          refuse(member, still.error());
          break;
        }
        if (*still || std::chrono::steady_clock::now() >= give_up) break;
        ::nanosleep(&still_poll, nullptr);
      }
    }
  }

  using Children = std::unordered_map<pid_t, std::vector<pid_t>>;

  // The children of each of `parents` that are not known yet, as the
  // kernel's children lists say (one small read per stopped member), or
  // else as a search of all of /proc by parent pid finds them. A member whose
  // list cannot be read is not ended.
  std::expected<Children, Error> children_of(const std::vector<std::size_t>& parents) {
    Children children;
    for (std::size_t i : parents) children.try_emplace(members_[i].stat.pid);
    if (lists_children_) {
      for (std::size_t i : parents) {
        auto listed = posix::children_of(members_[i].stat.pid);
        if (!listed) {
          refuse(members_[i], listed.error());
          continue;
        }
        for (pid_t child : *listed) {
          if (!known_.contains(child)) children[members_[i].stat.pid].push_back(child);
        }
      }
      return children;
    }
    auto listed = posix::list_processes();
    if (!listed) return std::unexpected(listed.error());
    for (const ProcStat& process : *listed) {
      const auto found = children.find(process.ppid);
      if (found != children.end() && !known_.contains(process.pid)) found->second.push_back(process.pid);
    }
    return children;
  }

  // Holds the children of each of `parents` while there is room; the parents
  // whose children are then all held.
  std::vector<std::size_t> hold_children(const std::vector<std::size_t>& parents, Children& children) {
    for (std::size_t i : parents) members_[i].some_child_let_go = members_[i].completing = false;
    std::vector<std::size_t> complete;
    for (std::size_t i : parents) {
      if (members_[i].stage != Stage::stopped) continue;
      bool all_held = true;
      for (pid_t child : children[members_[i].stat.pid]) {
        auto held = hold_child(child, i);
        if (!held) {
          refuse(members_[i], held.error());
          break;
        }
        if (!*held) {
          all_held = false;
          break;
        }
      }
      if (members_[i].stage == Stage::stopped && all_held && !members_[i].some_child_let_go) {
        members_[i].completing = true;
        complete.push_back(i);
      }
    }
    return complete;
  }

  // Holds one child of members_[parent]; false when there is no room for it.
  std::expected<bool, Error> hold_child(pid_t pid, std::size_t parent) {
    if (open_ >= budget_ && !let_go_of_one(parent)) return false;
    auto held = posix::hold(pid);
    if (!held) {
      if (held.error().code == EMFILE || held.error().code == ENFILE) return false;
      return std::unexpected(held.error());
    }
    if (!*held) return true;  // ended since it was listed
    // A parent pid names our member only while it has not ended (an ended
    // process, even a zombie, has no children): after that its pid may belong
    // to another process, with children of its own.
    auto parent_ended = posix::has_ended(members_[parent].pidfd);
    if (!parent_ended) return std::unexpected(parent_ended.error());
    if (*parent_ended || (*held)->stat.ppid != members_[parent].stat.pid) return true;
    Member member;
    member.stat = (*held)->stat;
    member.pidfd = std::move((*held)->pidfd);
    member.parent = static_cast<std::uint32_t>(member.stat.ppid);
    member.parent_index = parent;
    member.depth = members_[parent].depth + 1;
    add(std::move(member));
    return true;
  }

  // Makes room by letting go of a member found this round under another
  // stopped parent than `keep`, which finds it again later.
  bool let_go_of_one(std::size_t keep) {
    for (auto member = members_.rbegin(); member != members_.rend(); ++member) {
      if (member->stage != Stage::held || member->parent_index == keep || member->parent_index == no_parent) continue;
      Member& parent = members_[member->parent_index];
      // One whose parent is to be ended would be handed to a reaper unheld.
      if (parent.stage != Stage::stopped || parent.completing) continue;
      parent.some_child_let_go = true;
      let_go(*member, Stage::released);
      return true;
    }
    return false;
  }

  // A round that held nothing and ended nothing: every pidfd is taken by a
  // stopped member waiting for room. Half of those whose parent waits too are
  // let go of, to be found again; when there are none, the rest cannot be ended.
  bool make_room(const std::vector<std::size_t>& parents) {
    std::vector<std::size_t> waiting_under_waiting;
    for (std::size_t i : parents) {
      const Member& member = members_[i];
      if (member.stage == Stage::stopped && member.parent_index != no_parent &&
          members_[member.parent_index].stage == Stage::stopped) {
        waiting_under_waiting.push_back(i);
      }
    }
    if (waiting_under_waiting.empty()) {
      const Error full = Error::from_os(EMFILE, "pidfd_open of its children");
      for (std::size_t i : parents) {
        if (members_[i].stage == Stage::stopped) refuse(members_[i], full);
      }
      return false;
    }
    for (std::size_t n = 0; n < (waiting_under_waiting.size() + 1) / 2; ++n) {
      let_go(members_[waiting_under_waiting[n]], Stage::released);
    }
    return true;
  }

  // Sends the signal to each of `complete`; with SIGKILL, says each ended once
  // its pidfd shows it.
  void end_members(const std::vector<std::size_t>& complete) {
    for (std::size_t i : complete) {
      Member& member = members_[i];
      auto sent = posix::send_signal(member.pidfd, signal_);
      // A stopped process acts on SIGTERM only once it runs again.
      if (member.frozen && signal_ != SIGKILL) (void)posix::send_signal(member.pidfd, SIGCONT);
      if (!sent && sent.error().code != ESRCH) {
        refuse(member, sent.error());
        continue;
      }
      member.fate = Fate::ended;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(end_patience_ms);
    for (std::size_t i : complete) {
      Member& member = members_[i];
      if (member.stage != Stage::stopped) continue;
      if (signal_ == SIGKILL) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        auto ended = posix::wait_ended(member.pidfd, static_cast<int>(std::max<long long>(0, left.count())));
        if (!ended) {
          refuse(member, ended.error());
          continue;
        }
        if (!*ended) {
          refuse(member, Error::from_os(ETIMEDOUT, "wait for its end after SIGKILL"));
          continue;
        }
      }
      let_go(member, Stage::finished);
    }
  }

  int signal_;
  const Untouchable& untouchable_;
  const InterruptsHeld& interrupts_;
  std::size_t budget_;
  bool lists_children_ = posix::lists_children();
  std::size_t open_ = 0;
  std::vector<Member> members_;
  std::unordered_set<pid_t> known_;
  posix::ContinueGuard guard_;
};

// Descendants first, the root last, as Windows reports a tree; members the
// walk did not reach are left out.
std::vector<Outcome> outcomes_of(const std::vector<Member>& members) {
  std::vector<Outcome> outcomes;
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    if (!member->fate || member->stage == Stage::released) continue;
    const auto pid = static_cast<std::uint32_t>(member->stat.pid);
    outcomes.push_back({pid, member->parent, *member->fate, member->reason});
  }
  return outcomes;
}

Ending alone(std::uint32_t pid, std::optional<std::uint32_t> parent, Fate fate, std::string reason = {}) {
  return Ending{{Outcome{pid, parent, fate, std::move(reason)}}, nullptr};
}

// Ends one process without its tree; with SIGKILL, seen to end.
Ending end_alone(posix::Held root, int signal, std::optional<std::uint32_t> parent) {
  const auto pid = static_cast<std::uint32_t>(root.stat.pid);
  auto sent = posix::send_signal(root.pidfd, signal);
  if (!sent && sent.error().code != ESRCH) return alone(pid, parent, Fate::failed, reason_of(sent.error()));
  if (signal == SIGKILL) {
    auto ended = posix::wait_ended(root.pidfd, end_patience_ms);
    if (!ended) return alone(pid, parent, Fate::failed, reason_of(ended.error()));
    if (!*ended) return alone(pid, parent, Fate::failed, reason_of(Error::from_os(ETIMEDOUT, "wait for its end after SIGKILL")));
  }
  return alone(pid, parent, Fate::ended);
}

// The start the caller says the process behind `pid` has, if it says one
// (common::taskkill_started_variable); nothing for another pid.
std::optional<std::uint64_t> start_the_caller_checked(std::uint32_t pid) {
  const std::optional<std::string> value = common::environment_variable(std::string(common::taskkill_started_variable).c_str());
  if (!value) return std::nullopt;
  const std::size_t colon = value->find(':');
  if (colon == std::string::npos || value->substr(0, colon) != std::to_string(pid)) return std::nullopt;
  std::uint64_t ticks = 0;
  const char* begin = value->data() + colon + 1;
  const char* end = value->data() + value->size();
  const auto [stop, ec] = std::from_chars(begin, end, ticks);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return ticks;
}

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
  if (static_cast<pid_t>(pid) == ::getpid()) return alone(pid, std::nullopt, Fate::itself);
  auto held = posix::hold(static_cast<pid_t>(pid));
  if (!held) return alone(pid, std::nullopt, Fate::failed, reason_of(held.error()));
  if (!*held) return alone(pid, std::nullopt, Fate::not_found);
  // Another process than the one the caller checked: the pid was used again.
  if (auto checked = start_the_caller_checked(pid); checked && *checked != (*held)->stat.start_time) {
    return alone(pid, std::nullopt, Fate::not_found);
  }
  const std::optional<std::uint32_t> parent =
      tree ? std::optional(static_cast<std::uint32_t>((*held)->stat.ppid)) : std::nullopt;
  // Nothing is signalled before the ancestors are known.
  auto untouchable = Untouchable::of_caller();
  if (!untouchable) return alone(pid, parent, Fate::failed, reason_of(untouchable.error()));
  if (untouchable->covers((*held)->stat)) return alone(pid, parent, Fate::critical);
  if (!tree) return end_alone(std::move(**held), signal, parent);
  Member root;
  root.stat = (*held)->stat;
  root.pidfd = std::move((*held)->pidfd);
  root.parent = parent;
  auto interrupts = std::make_shared<const InterruptsHeld>();
  auto members = TreeKill(std::move(root), signal, *untouchable, *interrupts).run();
  return Ending{outcomes_of(members), interrupts};
}

}  // namespace taskkill
