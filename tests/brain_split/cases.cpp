// The two survival cases of the kyr daemon: each starts its own daemon in a
// fresh home directory, kills the brain's process tree and watches the broker,
// the seed anchor and the readiness file until a fresh brain is announced.
//
// What a case creates is released in reverse order by the destructors: the
// DaemonProcess (handles closed, the daemon left running), the paths, then the
// home directory (removed, errors ignored). Only the give-ups terminate the
// daemon before failing; every other failed check leaves it running, as the
// evidence of what went wrong.

#include "cases.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "harness/daemon.hpp"
#include "harness/readiness.hpp"
#include "runner/check.hpp"

namespace {

using namespace std::chrono_literals;
using harness::DaemonProcess;
using harness::HomeDirectory;
using harness::Pid;

constexpr std::chrono::milliseconds ready_timeout = 30s;
constexpr std::chrono::milliseconds respawn_timeout = 30s;
constexpr std::chrono::milliseconds respawn_pass_pause = 100ms;

// What a case creates, in the order it creates it: the home directory, the
// daemon path, the readiness file's path, the started daemon. Members are
// destroyed in reverse order, which is the order a case releases them in, on
// success and on every failure; a failed start still removes the home.
struct DaemonUnderTest {
  HomeDirectory home = runner::require(HomeDirectory::create());
  std::filesystem::path daemon_path = harness::daemon_exe_path();
  std::filesystem::path readiness_file = home.path() / "brain.ready";
  DaemonProcess daemon = harness::start_daemon(daemon_path, home.path());
};

// Only "not exited" counts: an exited broker and a failed query alike fail the check.
bool broker_running(DaemonProcess& daemon) {
  return daemon.still_running().state == harness::RunState::not_exited;
}

// The case's span, where its name stands in this file, is taken from the line
// after each marker: the name starts at column 6, just after "void ".
constexpr std::uint64_t name_column = 6;

constexpr std::uint64_t seed_anchor_line = __LINE__ + 1;
void seed_anchor_survives_brain_cycle() {
  DaemonUnderTest run;
  auto& [home, daemon_path, readiness_file, daemon] = run;

  const std::optional<Pid> first = harness::wait_for_brain_pid(readiness_file, ready_timeout);
  if (!first) {
    (void)daemon.terminate();
    runner::fail("brain child never signalled ready");
  }
  runner::check(harness::daemon_reports_running(daemon_path, home.path()),
                "seed anchor must answer once the daemon is up");

  harness::kill_process_tree(*first);

  // Not wait_for_new_brain_pid: every pass asks the seed anchor first, so the
  // pass that finds the new brain has also seen the anchor answer.
  const auto deadline = std::chrono::steady_clock::now() + respawn_timeout;
  std::optional<Pid> respawned;
  while (std::chrono::steady_clock::now() < deadline) {
    runner::check(harness::daemon_reports_running(daemon_path, home.path()),
                  "seed anchor dropped during a brain respawn \u2014 it must not ride the brain");
    if (const std::optional<Pid> pid = harness::read_ready_pid(readiness_file); pid && *pid != *first) {
      respawned = pid;
      break;
    }
    std::this_thread::sleep_for(respawn_pass_pause);
  }
  if (!respawned) {
    harness::kill_process_tree(*first);
    (void)daemon.terminate();
    runner::fail("supervisor did not respawn the brain");
  }

  runner::check_ne(*first, *respawned, "the respawned brain is a fresh process");
  runner::check(harness::daemon_reports_running(daemon_path, home.path()),
                "seed anchor must still answer after the brain respawned");
  runner::check(broker_running(daemon), "broker must survive the brain cycle (it is the anchor)");

  harness::kill_process_tree(*respawned);
  harness::stop_daemon(daemon);
}

constexpr std::uint64_t broker_line = __LINE__ + 1;
void broker_survives_brain_kill_and_respawns_it() {
  DaemonUnderTest run;
  auto& [home, daemon_path, readiness_file, daemon] = run;

  const std::optional<Pid> first = harness::wait_for_brain_pid(readiness_file, ready_timeout);
  if (!first) {
    (void)daemon.terminate();
    runner::fail("brain child never signalled ready (no brain.ready breadcrumb)");
  }
  runner::check(broker_running(daemon), "broker must still be running after the brain came up");

  harness::kill_process_tree(*first);

  // The respawn window opens when the kill has returned.
  const std::optional<Pid> respawned = harness::wait_for_new_brain_pid(readiness_file, *first, respawn_timeout);
  if (!respawned) {
    harness::kill_process_tree(*first);
    (void)daemon.terminate();
    runner::fail("supervisor did not respawn the brain after it was killed");
  }

  runner::check_ne(*first, *respawned, "the respawned brain is a fresh process");
  runner::check(broker_running(daemon), "broker must survive the brain death (it is the always-up anchor)");

  harness::kill_process_tree(*respawned);
  harness::stop_daemon(daemon);
}

template <void (*Scenario)()>
runner::CaseResult pass_when_it_returns() {
  Scenario();
  return runner::CaseResult::pass();
}

constexpr std::string_view source_path = "tests/brain_split/cases.cpp";

constexpr runner::CaseDescriptor describe(std::string_view name, std::uint64_t line,
                                          runner::CaseResult (*body)()) {
  return runner::describe_case(name, source_path, line, name_column, body);
}

// In byte order of the names, so the broker case is always started first.
const std::array<runner::CaseDescriptor, 2> cases = {
    describe("broker_survives_brain_kill_and_respawns_it", broker_line,
             pass_when_it_returns<broker_survives_brain_kill_and_respawns_it>),
    describe("seed_anchor_survives_brain_cycle", seed_anchor_line,
             pass_when_it_returns<seed_anchor_survives_brain_cycle>),
};

}  // namespace

std::span<const runner::CaseDescriptor> registered_cases() { return cases; }
