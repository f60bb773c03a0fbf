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
#include "common/text.hpp"
#include "harness/cleanup/cleanup_system.hpp"
#include "harness/cleanup/guardian_link.hpp"
#include "runner/interrupt.hpp"

namespace harness::cleanup {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the walk waits for the ended daemons, and then keeps trying to
// remove a home that resists (on Windows a file may stay open a moment while
// a terminated process is torn down). Both well inside the five seconds that
// Windows gives a console that is being closed.
constexpr auto end_wait_limit = 2s;
constexpr auto removal_limit = 1s;
constexpr auto removal_pause = 50ms;
// How long processes of a stopped daemon may take to go before they count as
// left behind: a brain ends with its broker, a moment after it.
constexpr auto leftover_settle = 300ms;
constexpr auto leftover_pause = 1ms;

class List;
List& instance();

class List {
 public:
  std::expected<ListedProcess, Error> start(const Command& command) {
    std::lock_guard lock(mutex_);
    if (walked_) return std::unexpected(detail::refused("start " + command.program));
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
      const std::function<std::expected<std::filesystem::path, Error>()>& make) {
    std::lock_guard lock(mutex_);
    if (walked_) return std::unexpected(detail::refused("create a home directory"));
    prepare_once();
    auto made = make();
    if (made) {
      homes_.insert(*made);
      guardian::watch_home(*made);
    }
    return made;
  }

  void remove_home(const std::filesystem::path& home) {
    std::lock_guard lock(mutex_);
    homes_.erase(home);
    (void)common::remove_tree(home);
    guardian::forget_home(home);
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
    const auto settle_deadline = Clock::now() + leftover_settle;
    std::vector<detail::Leftover> found;
    for (;;) {
      found.clear();
      for (detail::Leftover& leftover : detail::leftovers(started())) {
        if (leftover.ended) {
          detail::end_leftover(leftover);  // only reaped: it was on its way out
        } else if (leftover.home == common::path_to_utf8(home)) {
          found.push_back(std::move(leftover));
        }
      }
      if (found.empty() || Clock::now() >= settle_deadline) break;
      std::this_thread::sleep_for(leftover_pause);
    }
    std::vector<std::string> leaked;
    for (const detail::Leftover& leftover : found) {
      detail::end_leftover(leftover);
      leaked.push_back(leftover.description);
    }
    return leaked;
  }

  // The end of a run that was not interrupted: a daemon that a failed check
  // left running gets a moment to end by itself (kyr does once its home is
  // gone), then is ended; whatever any daemon left behind is ended; the
  // guardian is told that nothing is left to do.
  void finish() {
    std::unique_lock no_child_unknown(detail_lock());
    std::lock_guard lock(mutex_);
    if (walked_) return;
    walked_ = true;
    const Clock::time_point deadline = Clock::now() + end_wait_limit;
    for (auto& [id, listed] : processes_) {
      if (!listed.handle.wait_for_end(remaining(deadline))) listed.handle.terminate();
    }
    end_all_leftovers();
    for (auto& [id, listed] : processes_) (void)listed.handle.wait_for_end(end_wait_limit);
    end_all_leftovers();
    guardian::dismiss();
  }

  void walk() {
    std::unique_lock no_child_unknown(detail_lock());
    std::lock_guard lock(mutex_);
    if (walked_) return;
    walked_ = true;
    // Every daemon and every run in flight first, so none writes into a home
    // that is being removed.
    for (const ChildGroup* run : runs_) run->end();
    for (auto& [id, listed] : processes_) listed.handle.terminate();
    const Clock::time_point end_deadline = Clock::now() + end_wait_limit;
    for (auto& [id, listed] : processes_) (void)listed.handle.wait_for_end(remaining(end_deadline));
    const Clock::time_point removal_deadline = Clock::now() + removal_limit;
    for (const auto& home : homes_) remove_before(home, removal_deadline);
    homes_.clear();
    end_all_leftovers();
    guardian::dismiss();
  }

 private:
  static std::chrono::milliseconds remaining(Clock::time_point deadline) {
    return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
  }

  // The guardian, and this process as the one that its daemons' leftovers
  // come back to, in this order: the guardian must be out of this process's
  // tree before anything that leaves it would come back here. Then the end
  // of the run ends what failed checks left running.
  void prepare_once() {
    if (prepared_) return;
    prepared_ = true;
    guardian::start();
    detail::become_reaper();
    std::atexit([] { instance().finish(); });
  }

  // Taken before mutex_, everywhere: a run registers itself while it holds it shared.
  static std::shared_mutex& detail_lock() { return harness::detail::run_registration_lock(); }

  std::vector<detail::Started> started() const {
    std::vector<detail::Started> known;
    for (const auto& [id, listed] : processes_) known.push_back(detail::Started{listed.pid, &listed.handle, listed.home});
    for (const ChildGroup* run : runs_) known.push_back(detail::Started{run->pid(), nullptr, {}});
    return known;
  }

  void end_all_leftovers() {
    for (const detail::Leftover& leftover : detail::leftovers(started())) detail::end_leftover(leftover);
  }

  // The home a daemon's command names, by which its leftovers are told apart.
  static std::string home_named_by(const Command& command) {
    for (const auto& [name, value] : command.env_set) {
      if (name == "KYR_HOME") return value;
    }
    return {};
  }

  static void remove_before(const std::filesystem::path& home, Clock::time_point deadline) {
    for (;;) {
      if (common::remove_tree(home) || Clock::now() >= deadline) return;
      std::this_thread::sleep_for(removal_pause);
    }
  }

  struct Listed {
    Pid pid;
    detail::ProcessHandle handle;
    std::string home;
  };

  std::mutex mutex_;
  bool walked_ = false;                        // guarded by mutex_
  bool prepared_ = false;                      // guarded by mutex_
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
    const std::function<std::expected<std::filesystem::path, Error>()>& make) {
  return hooked_list().create_home(make);
}

void remove_listed_home(const std::filesystem::path& home) { instance().remove_home(home); }

void end_everything_listed() { instance().walk(); }

std::vector<std::string> end_leftovers_of(const std::filesystem::path& home) {
  return instance().end_leftovers_of(home);
}

}  // namespace harness::cleanup
