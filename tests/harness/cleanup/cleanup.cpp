#include "harness/cleanup/cleanup.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/remove_tree.hpp"
#include "common/same_path.hpp"
#include "common/text.hpp"
#include "harness/cleanup/cleanup_states.hpp"
#include "harness/cleanup/cleanup_system.hpp"
#include "harness/cleanup/guardian_link.hpp"
#include "runner/interrupt.hpp"
#include "runner/output.hpp"

namespace harness::cleanup {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the endings wait for the ended daemons, and then keep trying to
// remove a home that resists (something still writing into it, or on
// Windows a file that stays open a moment while a terminated process is torn
// down). Well inside the five seconds that Windows gives a console that is
// being closed.
constexpr auto end_wait_limit = 2s;
constexpr auto removal_limit = 1s;
// How long processes of a stopped daemon may take to go before they count as
// left behind: a brain ends with its broker, a moment after it.
constexpr auto leftover_settle = 300ms;
constexpr auto leftover_pause = 1ms;
// Ending what comes back, again and again: a chain of any depth comes back
// one level per round; a daemon's helpers that fork faster than they are
// ended are given up on here, named, and left to the guardian.
constexpr auto leftover_rounds_limit = 5s;

// Whether a KYR_HOME names `home`: as files while both exist, else by their
// plain forms (a trailing separator, "." and ".." do not count).
bool same_home(const std::string& named, const std::filesystem::path& home) {
  return !named.empty() && common::same_path(common::path_from_utf8(named), home);
}

// Said on brain_split's own stderr: nothing of a case is there to say it in.
void say(const std::string& line) { (void)runner::write_console(runner::StandardStream::err, line + "\n"); }

class List;
List& instance();

class List {
 public:
  std::expected<ListedProcess, Error> start(const Command& command) {
    std::lock_guard lock(mutex_);
    if (!proceed(ListEvent::start_daemon)) return std::unexpected(detail::refused("start " + command.program));
    // Between its start and this message the daemon runs untold, for a few
    // microseconds. It is not held back for it (on Linux that would need a
    // program of ours between the start and the daemon's own first
    // instruction, and the process layer starts the daemon itself): its home
    // was told before it was made, and the daemon was started with that home
    // as its KYR_HOME, so a guardian that never hears of the daemon still ends
    // it, and whatever it started in that moment, by the home it names.
    auto started = detail::ProcessHandle::start(command);
    if (!started) return std::unexpected(started.error());
    auto& [process, handle] = *started;
    guardian::watch_daemon(process);
    const std::uint64_t id = next_id_++;
    processes_.emplace(id, Listed{process.pid(), std::move(handle), home_named_by(command)});
    return ListedProcess{std::move(process), ProcessEntry(id)};
  }

  void release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(id);
    if (it != processes_.end() && it->second.handle.wait_for_end(0ms)) processes_.erase(it);
  }

  std::expected<std::filesystem::path, Error> create_home(
      const std::function<std::expected<std::filesystem::path, Error>(const NameWatch&)>& make) {
    std::lock_guard lock(mutex_);
    if (!proceed(ListEvent::create_home)) return std::unexpected(detail::refused("create a home directory"));
    // Listed and told under its name before it exists: an ending at any
    // moment from here on removes it.
    const NameWatch watch{[this](const std::filesystem::path& name) {
                            homes_.insert(name);
                            guardian::watch_home(name);
                          },
                          [this](const std::filesystem::path& name) {
                            homes_.erase(name);
                            guardian::forget_home(name);
                          }};
    return make(watch);
  }

  void remove_home(const std::filesystem::path& home) {
    std::lock_guard lock(mutex_);
    remove_listed(home);
  }

  void run_started(const ChildGroup& run) {
    std::lock_guard lock(mutex_);
    runs_.insert(&run);
    guardian::watch_run(run);
  }

  void run_ending(const ChildGroup& run) {
    std::lock_guard lock(mutex_);
    runs_.erase(&run);
    guardian::forget_run(run);
  }

  std::vector<std::string> end_leftovers_of(const std::filesystem::path& home) {
    std::unique_lock no_child_unknown(detail_lock());
    std::lock_guard lock(mutex_);
    auto is_ours = [&](const detail::Leftover& leftover) { return !belongs_to_another_case(leftover, home); };
    if (settled(is_ours)) return {};
    return end_leftovers(is_ours);
  }

  // The run's normal end (ListAction::finish) and an interrupt
  // (ListAction::end_everything): one ending, but that on the normal end a
  // daemon that a failed check left running gets a moment to end by itself
  // (kyr does once its home is gone) before it is ended.
  void finish() { end(ListEvent::run_ends, ListAction::finish, end_wait_limit); }
  void walk() { end(ListEvent::interrupt, ListAction::end_everything, 0ms); }

 private:
  // Ends what the run started: every run in flight with what it started and
  // every daemon first, so that none writes into a home that is being
  // removed; then whatever the daemons left, each named; then the homes
  // that are still there. The guardian is dismissed only when nothing is
  // left, else handed the rest.
  void end(ListEvent event, ListAction expected, std::chrono::milliseconds grace) {
    std::unique_lock no_child_unknown(detail_lock());
    std::lock_guard lock(mutex_);
    const ListStep next = step(state_, event);
    state_ = next.next;
    if (next.action != expected) return;
    for (const ChildGroup* run : runs_) run->end();
    const Clock::time_point grace_deadline = Clock::now() + grace;
    for (auto& [id, listed] : processes_) {
      if (!listed.handle.wait_for_end(remaining(grace_deadline))) listed.handle.terminate();
    }
    const Clock::time_point end_deadline = Clock::now() + end_wait_limit;
    for (auto& [id, listed] : processes_) (void)listed.handle.wait_for_end(remaining(end_deadline));
    say_ended(end_all_leftovers());
    remove_homes();
    hand_over_or_dismiss();
  }

  static std::chrono::milliseconds remaining(Clock::time_point deadline) {
    return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
  }

  // The table's step for a start or a creation; false when it is refused.
  // The first one starts the guardian and makes this process the one that
  // its daemons' leftovers come back to, in this order: the guardian must be
  // out of this process's tree before anything that leaves it would come
  // back here. Then the end of the run ends what failed checks left running.
  bool proceed(ListEvent event) {
    const ListStep next = step(state_, event);
    state_ = next.next;
    if (next.action == ListAction::prepare_then_proceed) {
      guardian::start();
      detail::become_reaper();
      std::atexit([] { instance().finish(); });
    }
    return next.action != ListAction::refuse;
  }

  // Taken before mutex_, everywhere: a run registers itself while it holds it shared.
  static std::shared_mutex& detail_lock() { return harness::detail::run_registration_lock(); }

  std::vector<detail::Started> started() const {
    std::vector<detail::Started> known;
    for (const auto& [id, listed] : processes_) known.push_back(detail::Started{listed.pid, &listed.handle, listed.home});
    for (const ChildGroup* run : runs_) known.push_back(detail::Started{run->pid(), nullptr, {}});
    return known;
  }

  // A leftover that names, as its KYR_HOME, another listed home whose daemon
  // still runs: its own case finds it once that daemon is stopped.
  bool belongs_to_another_case(const detail::Leftover& leftover, const std::filesystem::path& home) const {
    if (leftover.home.empty() || same_home(leftover.home, home)) return false;
    for (const auto& [id, listed] : processes_) {
      if (same_home(leftover.home, common::path_from_utf8(listed.home)) &&
          !listed.handle.wait_for_end(0ms)) {
        return true;
      }
    }
    return false;
  }

  // Those of the daemons' that are on their way out (a brain a moment after
  // its broker) go by themselves first; true when none that `wanted` picks
  // is left.
  template <class Wanted>
  bool settled(const Wanted& wanted) {
    const auto settle_deadline = Clock::now() + leftover_settle;
    for (;;) {
      bool any = false;
      for (const detail::Leftover& leftover : detail::leftovers(started())) {
        if (leftover.ended) {
          detail::end_leftover(leftover);  // only reaped: it was on its way out
        } else {
          any = any || wanted(leftover);
        }
      }
      if (!any) return true;
      if (Clock::now() >= settle_deadline) return false;
      std::this_thread::sleep_for(leftover_pause);
    }
  }

  std::vector<std::string> end_all_leftovers() {
    auto all = [](const detail::Leftover&) { return true; };
    if (settled(all)) return {};
    return end_leftovers(all);
  }

  // Ends each leftover that `wanted` picks, top down and again until a look
  // finds none of them (each one ended hands its children to this process);
  // the ones ended, described.
  template <class Wanted>
  std::vector<std::string> end_leftovers(const Wanted& wanted) {
    std::vector<std::string> ended;
    const auto deadline = Clock::now() + leftover_rounds_limit;
    for (;;) {
      bool any = false;
      for (const detail::Leftover& leftover : detail::leftovers(started())) {
        if (!leftover.ended && !wanted(leftover)) continue;
        detail::end_leftover(leftover);
        if (!leftover.ended) ended.push_back(leftover.description);
        any = true;
      }
      if (!any) return ended;
      if (Clock::now() >= deadline) {
        ended.push_back("more that kept coming back after " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(leftover_rounds_limit).count()) +
                        " s of ending them (left to the guardian)");
        return ended;
      }
    }
  }

  static void say_ended(const std::vector<std::string>& ended) {
    for (const std::string& description : ended) say("left behind by a daemon, ended: " + description);
  }

  // A home with what is in it. Something may still write into it (a daemon
  // on its way out) faster than it can be emptied: it is first moved aside,
  // under a name listed and told like the home's own, so that a writer that
  // names the home by its path finds nothing there any more; then both names
  // are removed, with retries. The guardian forgets a name only once it is
  // gone; a name that resists stays listed for the run's end, and then for
  // the guardian.
  void remove_listed(const std::filesystem::path& home) {
    std::filesystem::path aside = home;
    aside += ".removing";
    homes_.insert(aside);
    guardian::watch_home(aside);
    std::error_code ignored;  // a home already gone, or one that cannot move: removed where it is
    std::filesystem::rename(home, aside, ignored);
    // One that resists goes back under its own name, where its owner and
    // whoever looks for it expect it.
    if (!common::remove_tree_within(aside, removal_limit)) std::filesystem::rename(aside, home, ignored);
    for (const std::filesystem::path& name : {aside, home}) {
      if (common::remove_tree_within(name, name == home ? removal_limit : std::chrono::milliseconds(0))) {
        homes_.erase(name);
        guardian::forget_home(name);
      }
    }
  }

  // What resisted its case's removal, once more.
  void remove_homes() {
    std::vector<std::filesystem::path> left;
    for (const auto& home : homes_) {
      if (!home.native().ends_with(std::filesystem::path(".removing").native())) left.push_back(home);
    }
    for (const auto& home : left) remove_listed(home);
    // What is left over of an earlier move aside.
    for (auto it = homes_.begin(); it != homes_.end();) {
      if (common::remove_tree_within(*it, removal_limit)) {
        guardian::forget_home(*it);
        it = homes_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Nothing left: the guardian exits at once. Something left (a home that
  // could not be removed, a daemon that would not end): the channel closes
  // without a word, and the guardian ends and removes what it still knows.
  void hand_over_or_dismiss() {
    bool left = !homes_.empty();
    for (auto& [id, listed] : processes_) left = left || !listed.handle.wait_for_end(0ms);
    if (left) {
      for (const auto& home : homes_) say("left for the guardian: home " + common::path_to_utf8(home));
      guardian::hand_over();
    } else {
      (void)guardian::dismiss();
    }
  }

  // The home a daemon's command names, by which its leftovers are told apart.
  static std::string home_named_by(const Command& command) {
    for (const auto& [name, value] : command.env_set) {
      if (name == "KYR_HOME") return value;
    }
    return {};
  }

  struct Listed {
    Pid pid;
    detail::ProcessHandle handle;
    std::string home;
  };

  std::mutex mutex_;
  ListState state_ = ListState::unprepared;    // guarded by mutex_
  std::uint64_t next_id_ = 1;                  // guarded by mutex_
  std::map<std::uint64_t, Listed> processes_;  // guarded by mutex_
  std::set<std::filesystem::path> homes_;      // guarded by mutex_
  std::set<const ChildGroup*> runs_;           // guarded by mutex_
};

// Never destroyed: case threads may still release entries while the process ends.
List& instance() {
  static List* const list = new List;
  return *list;
}

// The list as the creators see it: its walk is the runner's interrupt hook
// from the first creation on (an interrupt that came earlier runs it at once).
List& hooked_list() {
  static std::once_flag hooked;
  std::call_once(hooked, [] {
    runner::add_interrupt_hook([] { instance().walk(); });
    set_run_tracker(RunTracker{[](const ChildGroup& run) { instance().run_started(run); },
                               [](const ChildGroup& run) { instance().run_ending(run); }});
  });
  return instance();
}

}  // namespace

ProcessEntry::ProcessEntry(ProcessEntry&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

ProcessEntry& ProcessEntry::operator=(ProcessEntry&& other) noexcept {
  std::swap(id_, other.id_);
  return *this;
}

ProcessEntry::~ProcessEntry() {
  if (id_ != 0) instance().release(id_);
}

std::expected<ListedProcess, Error> start_listed(const Command& command) { return hooked_list().start(command); }

std::expected<std::filesystem::path, Error> create_listed_home(
    const std::function<std::expected<std::filesystem::path, Error>(const NameWatch&)>& make) {
  return hooked_list().create_home(make);
}

void remove_listed_home(const std::filesystem::path& home) { instance().remove_home(home); }

void end_everything_listed() { instance().walk(); }

std::vector<std::string> end_leftovers_of(const std::filesystem::path& home) {
  return instance().end_leftovers_of(home);
}

}  // namespace harness::cleanup
