#include "harness/cleanup.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/remove_tree.hpp"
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

class List {
 public:
  std::expected<ListedProcess, Error> start(const Command& command) {
    std::lock_guard lock(mutex_);
    if (walked_) return std::unexpected(detail::refused("start " + command.program));
    auto started = start_inherited(command);
    if (!started) return std::unexpected(started.error());
    auto handle = detail::ProcessHandle::open(started->pid());
    if (!handle) {
      // Without a handle of its own the list could not end it later: it is not started at all.
      (void)started->terminate();
      (void)started->wait_for_exit();
      return std::unexpected(handle.error());
    }
    const std::uint64_t id = next_id_++;
    processes_.emplace(id, std::move(*handle));
    return ListedProcess{std::move(*started), ProcessEntry(id)};
  }

  void release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(id);
    if (it != processes_.end() && it->second.wait_for_end(0ms)) processes_.erase(it);
  }

  std::expected<std::filesystem::path, Error> create_home(
      const std::function<std::expected<std::filesystem::path, Error>()>& make) {
    std::lock_guard lock(mutex_);
    if (walked_) return std::unexpected(detail::refused("create a home directory"));
    auto made = make();
    if (made) homes_.insert(*made);
    return made;
  }

  void remove_home(const std::filesystem::path& home) {
    std::lock_guard lock(mutex_);
    homes_.erase(home);
    (void)common::remove_tree(home);
  }

  void walk() {
    std::lock_guard lock(mutex_);
    if (walked_) return;
    walked_ = true;
    // Every daemon first, so none writes into a home that is being removed.
    for (auto& [id, handle] : processes_) handle.terminate();
    const Clock::time_point end_deadline = Clock::now() + end_wait_limit;
    for (auto& [id, handle] : processes_) (void)handle.wait_for_end(remaining(end_deadline));
    processes_.clear();
    const Clock::time_point removal_deadline = Clock::now() + removal_limit;
    for (const auto& home : homes_) remove_before(home, removal_deadline);
    homes_.clear();
  }

 private:
  static std::chrono::milliseconds remaining(Clock::time_point deadline) {
    return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
  }

  static void remove_before(const std::filesystem::path& home, Clock::time_point deadline) {
    for (;;) {
      if (common::remove_tree(home) || Clock::now() >= deadline) return;
      std::this_thread::sleep_for(removal_pause);
    }
  }

  std::mutex mutex_;
  bool walked_ = false;                                   // guarded by mutex_
  std::uint64_t next_id_ = 1;                             // guarded by mutex_
  std::map<std::uint64_t, detail::ProcessHandle> processes_;  // guarded by mutex_
  std::set<std::filesystem::path> homes_;                  // guarded by mutex_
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
  std::call_once(hooked, [] { runner::add_interrupt_hook([] { instance().walk(); }); });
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

}  // namespace harness::cleanup
