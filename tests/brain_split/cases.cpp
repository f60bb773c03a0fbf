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
#include "runner/progress.hpp"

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

// How long after the broker's start `when` was, for a person: "12 ms", "3.4 s".
std::string since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - start).count();
  if (ms < 1000) return std::to_string(ms) + " ms";
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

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
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // What a failure tells: the last tree kill, the last status probe, and the
  // first brain's pid once known.
  std::optional<TreeKill> last_kill;
  std::optional<harness::StatusProbe> last_status;
  std::optional<Pid> first;
  // The broker's end is announced once.
  bool broker_end_told = false;

  // What is written under every failure report: what was seen.
  std::string seen(std::string_view heading) {
    return harness::what_was_seen(heading, daemon, readiness_file,
                                harness::Evidence{first, last_kill ? &*last_kill : nullptr,
                                                  last_status ? &*last_status : nullptr});
  }

  // A check of the daemon: on failure, the failure with what was seen under it.
  void check(bool ok, std::string_view message, std::source_location where = std::source_location::current()) {
    if (ok) return;
    runner::fail(message, seen("seen at the failed check:"), where);
  }

  // The respawned brain is another process than the first.
  void check_fresh(Pid respawned, std::source_location where = std::source_location::current()) {
    if (*first != respawned) return;
    runner::check_ne(*first, respawned, "the respawned brain is a fresh process", seen("seen at the failed check:"),
                     where);
  }

  bool reports_running(std::source_location where = std::source_location::current()) {
    last_status = harness::probe_status(daemon_path, home.path(), where);
    return last_status->running;
  }

  // What a give-up does before failing: says what was seen, kills the first
  // brain's tree once more if it gave one (still only if it is the daemon's),
  // and terminates the broker.
  [[noreturn]] void give_up(std::string_view message, std::source_location where = std::source_location::current()) {
    const std::string evidence = seen("seen when giving up:");
    if (first) (void)harness::kill_daemon_tree(daemon, *first, where);
    (void)daemon.terminate();
    runner::fail(message, evidence, where);
  }

  // The first brain's tree, killed only once it is proved to be the daemon's.
  // A kill that the harness itself could not make is its own failure, not
  // the daemon's.
  void kill_first_brain(std::source_location where = std::source_location::current()) {
    last_kill = harness::kill_daemon_tree(daemon, *first, where);
    if (const auto failure = last_kill->harness_failure()) {
      runner::fail("kill the brain's process tree: " + *failure, seen("seen at the failed tree kill:"), where);
    }
    if (last_kill->kind == TreeKill::Kind::broker_ended) {
      runner::fail("brain.ready names pid " + std::to_string(*first) + ", but the broker has ended (" +
                       harness::describe(last_kill->broker) + "), so it cannot be proved the daemon's",
                   seen("seen at the refused tree kill:"), where);
    }
    if (last_kill->kind == TreeKill::Kind::not_the_daemons) {
      runner::fail("brain.ready names pid " + std::to_string(*first) + ", which " + harness::lineage_words(last_kill->lineage),
                   seen("seen at the refused tree kill:"), where);
    }
  }

  // A respawned brain counts only as a running process of the daemon.
  void check_respawned(Pid respawned, std::source_location where = std::source_location::current()) {
    const std::string pid = std::to_string(respawned);
    const harness::StillRunning broker = daemon.still_running();
    if (broker.state == harness::RunState::exited) {
      check(false, "the respawned brain (pid " + pid + ") cannot be proved the daemon's: the broker has ended (" +
                       harness::describe(broker) + ")", where);
    }
    const auto lineage = daemon.lineage_of(respawned);
    if (!lineage) runner::fail("judge the respawned brain (pid " + pid + "): " + lineage.error().describe(), where);
    check(*lineage == Lineage::descendant,
          "the respawned brain (pid " + pid + ") is not a running process of the daemon under test", where);
  }

  // Told after every look at the readiness file that found no pid: a read
  // that failed for want of this program's own means fails the case as the
  // harness's; a broker that has ended is announced at once, the wait going
  // on as the case requires.
  harness::AfterMiss watch(std::string_view waiting_for, std::source_location where = std::source_location::current()) {
    return [this, waiting_for, where](const harness::ReadAttempt& attempt) {
      if (attempt.own_failure) runner::fail("read brain.ready: " + attempt.own_failure->describe(), where);
      announce_broker_end(waiting_for);
    };
  }

  void announce_broker_end(std::string_view waiting_for) {
    if (broker_end_told) return;
    const harness::StillRunning broker = daemon.still_running();
    if (broker.state != harness::RunState::exited) return;
    broker_end_told = true;
    runner::announce("the broker (pid " + std::to_string(daemon.pid()) + ") " + harness::describe(broker) + ", " +
                     since(started, std::chrono::steady_clock::now()) + " after its start; the wait for " +
                     std::string(waiting_for) + " goes on until its limit of 30 s, as the case requires (Ctrl-C ends the run)");
  }

  // The end of a passing case: the new brain's tree (if it is still the
  // daemon's), then the broker, then whatever the daemon left behind.
  void tear_down(Pid respawned, std::source_location where = std::source_location::current()) {
    const TreeKill kill = harness::kill_daemon_tree(daemon, respawned, where);
    if (kill.kind != TreeKill::Kind::ran || kill.survived || !kill.unconfirmed.empty()) std::cout << kill.describe() << "\n";
    harness::stop_daemon(daemon);
    harness::end_and_report_leaks(home.path());
  }
};

// Only "not exited" counts: an exited broker and a failed query alike fail the check.
bool broker_running(DaemonProcess& daemon) {
  return daemon.still_running().state == harness::RunState::not_exited;
}

// The activity a terminal shows while a wait runs, cleared however it ends.
struct Activity {
  Activity(std::string what, std::chrono::seconds limit) { runner::set_activity(std::move(what), limit); }
  ~Activity() { runner::clear_activity(); }
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;
};

// The case's span, where its name stands in this file, is taken from the line
// after each marker: the name starts at column 6, just after "void ".
constexpr std::uint64_t name_column = 6;

constexpr std::uint64_t seed_anchor_line = __LINE__ + 1;
void seed_anchor_survives_brain_cycle() {
  DaemonUnderTest run;
  auto& daemon = run.daemon;

  {
    const Activity waiting("waiting for brain.ready", std::chrono::duration_cast<std::chrono::seconds>(ready_timeout));
    run.first = harness::wait_for_brain_pid(run.readiness_file, ready_timeout, run.watch("brain.ready"));
  }
  if (!run.first) run.give_up("brain child never signalled ready");
  const Pid first = *run.first;
  run.check(run.reports_running(), "seed anchor must answer once the daemon is up");

  run.kill_first_brain();

  // Not wait_for_new_brain_pid: every pass asks the seed anchor first, so the
  // pass that finds the new brain has also seen the anchor answer. Once past
  // the deadline, one last pass: time this program spent stopped says
  // nothing of the daemon.
  std::optional<Pid> respawned;
  {
    const Activity waiting("waiting for a new brain", std::chrono::duration_cast<std::chrono::seconds>(respawn_timeout));
    const auto deadline = std::chrono::steady_clock::now() + respawn_timeout;
    const harness::AfterMiss watch = run.watch("a new brain");
    for (bool last = false; !respawned && !last;) {
      last = std::chrono::steady_clock::now() >= deadline;
      run.check(run.reports_running(), "seed anchor dropped during a brain respawn \u2014 it must not ride the brain");
      harness::ReadAttempt attempt = harness::attempt_read(run.readiness_file);
      if (attempt.pid && *attempt.pid != first) {
        respawned = attempt.pid;
        break;
      }
      watch(attempt);
      if (!last) std::this_thread::sleep_for(respawn_pass_pause);
    }
  }
  if (!respawned) run.give_up("supervisor did not respawn the brain");

  run.check_fresh(*respawned);
  run.check(run.reports_running(), "seed anchor must still answer after the brain respawned");
  run.check(broker_running(daemon), "broker must survive the brain cycle (it is the anchor)");
  run.check_respawned(*respawned);

  run.tear_down(*respawned);
}

constexpr std::uint64_t broker_line = __LINE__ + 1;
void broker_survives_brain_kill_and_respawns_it() {
  DaemonUnderTest run;
  auto& daemon = run.daemon;

  {
    const Activity waiting("waiting for brain.ready", std::chrono::duration_cast<std::chrono::seconds>(ready_timeout));
    run.first = harness::wait_for_brain_pid(run.readiness_file, ready_timeout, run.watch("brain.ready"));
  }
  if (!run.first) run.give_up("brain child never signalled ready (no brain.ready breadcrumb)");
  const Pid first = *run.first;
  run.check(broker_running(daemon), "broker must still be running after the brain came up");

  run.kill_first_brain();

  // The respawn window opens when the kill has returned.
  std::optional<Pid> respawned;
  {
    const Activity waiting("waiting for a new brain", std::chrono::duration_cast<std::chrono::seconds>(respawn_timeout));
    respawned = harness::wait_for_new_brain_pid(run.readiness_file, first, respawn_timeout, run.watch("a new brain"));
  }
  if (!respawned) run.give_up("supervisor did not respawn the brain after it was killed");

  run.check_fresh(*respawned);
  run.check(broker_running(daemon), "broker must survive the brain death (it is the always-up anchor)");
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
