// The two survival cases of the kyr daemon: each starts its own daemon in a
// fresh home directory, kills the brain's process tree and watches the broker,
// the seed anchor and the readiness file until a fresh brain is announced.
//
// What a case creates is released in reverse order by the destructors: the
// DaemonProcess (handles closed, the daemon left running), the paths, then the
// home directory (removed, errors ignored). Only the give-ups terminate the
// daemon before failing; every other failed check leaves it running, as the
// evidence of what went wrong.
//
// The daemon is a suspect, not a witness: a pid it names is killed only once
// it is proved to be a process of its tree, right before the kill, and a
// respawned brain must be a running process of it.

#include "cases.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <source_location>
#include <string>
#include <optional>
#include <thread>

#include "harness/daemon.hpp"
#include "harness/readiness/readiness.hpp"
#include "runner/check.hpp"

namespace {

using namespace std::chrono_literals;
using harness::DaemonProcess;
using harness::HomeDirectory;
using harness::Lineage;
using harness::Pid;
using harness::ReadinessFile;
using harness::TreeKill;

constexpr std::chrono::milliseconds ready_timeout = 30s;
constexpr std::chrono::milliseconds respawn_timeout = 30s;
constexpr std::chrono::milliseconds respawn_pass_pause = 100ms;

// What a case creates, in the order it creates it: the home directory, the
// daemon path, the readiness file (read through the home as it was made), the
// started daemon. Members are destroyed in reverse order, which is the order a
// case releases them in, on success and on every failure; a failed start
// still removes the home. A failed creation or start is reported at the line
// of the case that made them.
struct DaemonUnderTest {
  explicit DaemonUnderTest(std::source_location where = std::source_location::current())
      : home(runner::require(HomeDirectory::create(), where)),
        readiness_file(home.path() / "brain.ready"),
        daemon(harness::start_daemon(daemon_path, home.path(), where)) {}

  HomeDirectory home;
  std::filesystem::path daemon_path = harness::daemon_exe_path();
  ReadinessFile readiness_file;
  DaemonProcess daemon;
  // The last tree kill, for a give-up to tell.
  std::optional<TreeKill> last_kill;

  // What a give-up does before failing: says what was seen, kills the first
  // brain's tree once more if it gave one (still only if it is the daemon's),
  // and terminates the broker.
  [[noreturn]] void give_up(std::string_view message, std::optional<Pid> first,
                            std::source_location where = std::source_location::current()) {
    harness::tell_what_was_seen(daemon, readiness_file, first, last_kill);
    if (first) (void)harness::kill_daemon_tree(daemon, *first, where);
    (void)daemon.terminate();
    runner::fail(message, where);
  }

  // The first brain's tree, killed only once it is proved to be the daemon's.
  void kill_first_brain(Pid first, std::source_location where = std::source_location::current()) {
    last_kill = harness::kill_daemon_tree(daemon, first, where);
    if (last_kill->kind == TreeKill::Kind::not_the_daemons) {
      runner::fail("brain.ready names pid " + std::to_string(first) + ", which " + which(last_kill->lineage), where);
    }
  }

  // A respawned brain counts only as a running process of the daemon.
  void check_respawned(Pid respawned, std::source_location where = std::source_location::current()) {
    runner::check(daemon.lineage_of(respawned) == Lineage::descendant,
                  "the respawned brain (pid " + std::to_string(respawned) +
                      ") is not a running process of the daemon under test",
                  where);
  }

  // The end of a passing case: the new brain's tree (if it is still the
  // daemon's), then the broker, then whatever the daemon left behind.
  void tear_down(Pid respawned, std::source_location where = std::source_location::current()) {
    const TreeKill kill = harness::kill_daemon_tree(daemon, respawned, where);
    if (kill.kind == TreeKill::Kind::not_the_daemons) std::cout << kill.describe() << "\n";
    harness::stop_daemon(daemon);
    harness::end_and_report_leaks(home.path());
  }

 private:
  static std::string which(Lineage lineage) {
    switch (lineage) {
      case Lineage::itself: return "is the broker itself";
      case Lineage::gone: return "is not a running process";
      default: return "is not a process of the daemon under test";
    }
  }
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
  auto& daemon = run.daemon;
  const auto& home = run.home.path();

  const std::optional<Pid> first = harness::wait_for_brain_pid(run.readiness_file, ready_timeout);
  if (!first) run.give_up("brain child never signalled ready", std::nullopt);
  runner::check(harness::daemon_reports_running(run.daemon_path, home),
                "seed anchor must answer once the daemon is up");

  run.kill_first_brain(*first);

  // Not wait_for_new_brain_pid: every pass asks the seed anchor first, so the
  // pass that finds the new brain has also seen the anchor answer.
  const auto deadline = std::chrono::steady_clock::now() + respawn_timeout;
  std::optional<Pid> respawned;
  while (std::chrono::steady_clock::now() < deadline) {
    runner::check(harness::daemon_reports_running(run.daemon_path, home),
                  "seed anchor dropped during a brain respawn \u2014 it must not ride the brain");
    if (const std::optional<Pid> pid = harness::read_ready_pid(run.readiness_file); pid && *pid != *first) {
      respawned = pid;
      break;
    }
    std::this_thread::sleep_for(respawn_pass_pause);
  }
  if (!respawned) run.give_up("supervisor did not respawn the brain", first);

  runner::check_ne(*first, *respawned, "the respawned brain is a fresh process");
  runner::check(harness::daemon_reports_running(run.daemon_path, home),
                "seed anchor must still answer after the brain respawned");
  runner::check(broker_running(daemon), "broker must survive the brain cycle (it is the anchor)");
  run.check_respawned(*respawned);

  run.tear_down(*respawned);
}

constexpr std::uint64_t broker_line = __LINE__ + 1;
void broker_survives_brain_kill_and_respawns_it() {
  DaemonUnderTest run;
  auto& daemon = run.daemon;

  const std::optional<Pid> first = harness::wait_for_brain_pid(run.readiness_file, ready_timeout);
  if (!first) run.give_up("brain child never signalled ready (no brain.ready breadcrumb)", std::nullopt);
  runner::check(broker_running(daemon), "broker must still be running after the brain came up");

  run.kill_first_brain(*first);

  // The respawn window opens when the kill has returned.
  const std::optional<Pid> respawned = harness::wait_for_new_brain_pid(run.readiness_file, *first, respawn_timeout);
  if (!respawned) run.give_up("supervisor did not respawn the brain after it was killed", first);

  runner::check_ne(*first, *respawned, "the respawned brain is a fresh process");
  runner::check(broker_running(daemon), "broker must survive the brain death (it is the always-up anchor)");
  run.check_respawned(*respawned);

  run.tear_down(*respawned);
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
