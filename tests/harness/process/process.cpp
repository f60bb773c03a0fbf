// The process layer, the same on every platform: StartedProcess, the
// tracker of runs in flight, and the sequence of a start and of a run to
// completion. Only the calls in process_system.hpp reach the system.

#include "harness/process/process.hpp"

#include <memory>
#include <shared_mutex>
#include <utility>

#include "harness/process/process_system.hpp"

namespace harness {

namespace ps = process_system;

namespace {
RunTracker run_tracker;
}  // namespace

void set_run_tracker(RunTracker tracker) { run_tracker = tracker; }

std::shared_mutex& detail::run_registration_lock() {
  static std::shared_mutex* const lock = new std::shared_mutex;
  return *lock;
}

detail::TrackedRun::TrackedRun(const ChildGroup& group) : group_(&group) {
  if (run_tracker.started) run_tracker.started(group);
}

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
  if (state.signal != 0) return "ended by signal " + std::to_string(state.signal);
  return "exited with code " + std::to_string(state.exit_code);
}

std::mutex& ps::child_creation_lock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

// --- HeldProcess ---------------------------------------------------------------------

struct HeldProcess::Impl {
  explicit Impl(ps::Held taken) : held(std::move(taken)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { ps::let_go_of(held); }
  ps::Held held;
};

HeldProcess::HeldProcess() = default;
HeldProcess::HeldProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeldProcess::HeldProcess(HeldProcess&&) noexcept = default;
HeldProcess& HeldProcess::operator=(HeldProcess&&) noexcept = default;
HeldProcess::~HeldProcess() = default;

Pid HeldProcess::pid() const { return impl_ ? impl_->held.pid : 0; }

std::vector<EnvVar> HeldProcess::identity_for_tree_kill() const {
  if (!impl_) return {};
  return ps::held_identity(impl_->held);
}

std::expected<bool, Error> HeldProcess::ended_within(std::chrono::milliseconds grace) const {
  if (!impl_) return false;
  return ps::held_ended_within(impl_->held, grace);
}

// --- StartedProcess ----------------------------------------------------------------

struct StartedProcess::Impl {
  ps::Child child;
};

StartedProcess::StartedProcess() = default;
StartedProcess::StartedProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StartedProcess::StartedProcess(StartedProcess&&) noexcept = default;
StartedProcess& StartedProcess::operator=(StartedProcess&&) noexcept = default;
StartedProcess::~StartedProcess() = default;

Pid StartedProcess::pid() const { return impl_ ? impl_->child.pid : 0; }

StillRunning StartedProcess::still_running() {
  if (!impl_) return {};
  if (impl_->child.exit_code) return {RunState::exited, *impl_->child.exit_code};
  return ps::still_running(impl_->child);
}

std::expected<void, Error> StartedProcess::terminate() {
  if (!impl_) return std::unexpected(ps::released_error("terminate"));
  if (impl_->child.exit_code) return {};
  return ps::terminate(impl_->child);
}

std::expected<ExitCode, Error> StartedProcess::wait_for_exit() {
  if (!impl_) return std::unexpected(ps::released_error("wait for"));
  if (impl_->child.exit_code) return *impl_->child.exit_code;
  auto code = ps::wait_for_exit(impl_->child);
  if (code) impl_->child.exit_code = *code;
  return code;
}

void StartedProcess::release() { impl_.reset(); }

std::intptr_t StartedProcess::handle() const { return impl_ ? impl_->child.process.get() : ps::NativeHandle::none; }

std::expected<std::optional<ExitCode>, Error> StartedProcess::wait_for_exit_within(std::chrono::milliseconds limit) {
  if (!impl_) return std::unexpected(ps::released_error("wait for"));
  if (impl_->child.exit_code) return impl_->child.exit_code;
  auto code = ps::wait_for_exit_within(impl_->child, limit);
  if (code && *code) impl_->child.exit_code = **code;
  return code;
}

namespace {
// What lineage_of and hold_descendant answer without a look at the table.
std::optional<Lineage> settled_lineage(const ps::Child* child, Pid pid) {
  if (child == nullptr) return Lineage::gone;
  // Unreaped (or, on Windows, held open), the process keeps its pid.
  if (pid == child->pid) return Lineage::itself;
  // Awaited: whatever it started has outlived it, and so left its tree.
  if (child->exit_code) return Lineage::gone;
  return std::nullopt;
}
}  // namespace

std::expected<Lineage, Error> StartedProcess::lineage_of(Pid pid) const {
  if (auto settled = settled_lineage(impl_ ? &impl_->child : nullptr, pid)) return *settled;
  return ps::lineage_below(impl_->child, pid);
}

std::expected<HeldLineage, Error> StartedProcess::hold_descendant(Pid pid) const {
  if (auto settled = settled_lineage(impl_ ? &impl_->child : nullptr, pid)) return HeldLineage{*settled, {}};
  auto hold = ps::hold_below(impl_->child, pid);
  if (!hold) return std::unexpected(std::move(hold.error()));
  if (hold->lineage != Lineage::descendant) return HeldLineage{hold->lineage, {}};
  return HeldLineage{Lineage::descendant,
                     HeldProcess(std::make_unique<HeldProcess::Impl>(std::move(hold->held)))};
}

// --- the two ways of running a child ---------------------------------------------------

std::expected<StartedProcess, Error> ps::start_placed(const Command& command, const Placement& placement) {
  auto program = prepare(command);
  if (!program) return std::unexpected(program.error());
  std::expected<Child, Error> child;
  {
    std::lock_guard lock(child_creation_lock());
    auto streams = own_streams();
    if (!streams) return std::unexpected(streams.error());
    child = spawn(*program, *streams, placement);
    // The child's copies of its streams close here, still under the lock.
  }
  if (!child) return std::unexpected(child.error());
  if (auto resumed = resume(*child); !resumed) {
    (void)terminate(*child);
    (void)wait_for_exit(*child);
    return std::unexpected(resumed.error());
  }
  return StartedProcess(std::make_unique<StartedProcess::Impl>(StartedProcess::Impl{std::move(*child)}));
}

std::expected<StartedProcess, Error> start_inherited(const Command& command) {
  return ps::start_placed(command, ps::Placement{});
}

namespace {

// A run's child with what it started, as the clean-up sees it. The child,
// unreaped (held open, on Windows), keeps its pid and its group ours until
// the run returns.
class GroupInFlight final : public ChildGroup {
 public:
  explicit GroupInFlight(const ps::Child& child) : child_(child) {}
  Pid pid() const override { return child_.pid; }
  std::intptr_t handle() const override { return ps::group_handle(child_); }
  void end() const override { ps::end_group(child_); }

 private:
  const ps::Child& child_;
};

// What is left of the run's group when it returns is named, not ended.
struct LetGoOnReturn {
  ps::Child& child;
  ~LetGoOnReturn() { ps::let_go(child); }
};

std::unexpected<RunError> run_error(RunError::Stage stage, Error error) {
  return std::unexpected(RunError{stage, std::move(error)});
}

}  // namespace

std::expected<Captured, RunError> run_to_completion(const Command& command, const RunLimits& limits) {
  using Stage = RunError::Stage;
  auto program = ps::prepare(command);
  if (!program) return run_error(Stage::start, program.error());

  ps::Child child;
  ps::CapturedOutput output;
  std::shared_lock registering(detail::run_registration_lock());
  {
    std::lock_guard lock(ps::child_creation_lock());
    auto null_in = ps::open_null_for_reading();
    if (!null_in) return run_error(Stage::start, null_in.error());
    auto out_pipe = ps::make_capture_pipe();
    if (!out_pipe) return run_error(Stage::start, out_pipe.error());
    auto err_pipe = ps::make_capture_pipe();
    if (!err_pipe) return run_error(Stage::start, err_pipe.error());
    const ps::ChildStreams streams{std::move(*null_in), std::move(out_pipe->write_end), std::move(err_pipe->write_end)};
    // A group of its own: at its time limit it is ended with everything it started.
    auto spawned = ps::spawn(*program, streams, ps::Placement{.own_group = true});
    if (!spawned) return run_error(Stage::start, spawned.error());
    child = std::move(*spawned);
    output = ps::CapturedOutput{std::move(out_pipe->read_end), std::move(err_pipe->read_end)};
    // The null device and both write ends close here, still under the lock:
    // from now on only the child holds the write ends, so its exit ends the pipes.
  }
  const LetGoOnReturn let_go{child};

  // Known to the clean-up before it runs a single instruction where it can
  // wait for that (Windows), at once after its start where it cannot.
  const GroupInFlight group(child);
  detail::TrackedRun tracked(group);
  registering.unlock();
  // The tracker lets go of the run while its child is still unreaped, so
  // that its pid and group cannot be anyone else's meanwhile; until the
  // child is reaped, the lock keeps out a look for children that this
  // process did not start, which would take it for a leftover and reap it.
  auto finish_and_wait = [&] {
    registering.lock();
    tracked.finish();
    auto code = ps::wait_for_exit(child);
    registering.unlock();
    return code;
  };
  // The child is ended and awaited all the same on any failure, never left behind.
  auto give_up = [&](Stage stage, Error error) {
    group.end();
    (void)finish_and_wait();
    return run_error(stage, std::move(error));
  };
  if (auto resumed = ps::resume(child); !resumed) return give_up(Stage::start, resumed.error());
  auto drained = ps::drain_within(child, output, limits);
  if (!drained) return give_up(Stage::read, drained.error());
  // What the group started in the moment it was ended goes with it too,
  // while the unreaped child still holds the group's id.
  if (drained->ended_at_limit) group.end();
  auto code = finish_and_wait();
  if (!code) return run_error(Stage::wait, code.error());
  return Captured{*code, drained->out.text(), drained->err.text(), drained->ended_at_limit,
                  std::move(drained->holding_output)};
}

}  // namespace harness
