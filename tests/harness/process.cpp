// The portable parts of the process layer (process.hpp).

#include "harness/process.hpp"

namespace harness {

namespace {
RunTracker run_tracker;
}  // namespace

// A run already started reports its ending to the new tracker, since finish() reads run_tracker
// afresh.
void set_run_tracker(RunTracker tracker) { run_tracker = tracker; }

std::shared_mutex& detail::run_registration_lock() {
  // Never deleted, so code running during static destruction can still lock it.
  static std::shared_mutex* const lock = new std::shared_mutex;
  return *lock;
}

detail::TrackedRun::TrackedRun(const ChildGroup& group) : group_(&group) {
  if (run_tracker.started) run_tracker.started(group);
}

// Clearing group_ makes a second call do nothing, so ending is reported at most once.
void detail::TrackedRun::finish() {
  if (group_ != nullptr && run_tracker.ending) run_tracker.ending(*group_);
  group_ = nullptr;
}

std::string describe(const StillRunning& state) {
  switch (state.state) {
    case RunState::not_exited: return "running";
    case RunState::query_failed: return "state unknown (the query failed)";
    case RunState::exited: break;
  }
  // A nonzero signal wins over exit_code, whatever that holds.
  if (state.signal != 0) return "ended by signal " + std::to_string(state.signal);
  return "exited with code " + std::to_string(state.exit_code);
}

}  // namespace harness
