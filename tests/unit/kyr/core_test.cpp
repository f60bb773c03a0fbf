// kyr's portable core: command line, respawn throttle and bookkeeping, the
// broker's sequences against a recording host, texts.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyr/broker_core.hpp"
#include "kyr/cli.hpp"
#include "kyr/messages.hpp"
#include "kyr/supervisor.hpp"

namespace kyr {

// Failures name the state, not its number.
void PrintTo(BrokerState state, std::ostream* out) {
  // Indexed by the enumerator's value, so the names must stand in the order of BrokerState, and a
  // new state needs its name here. The function lives in kyr itself because GoogleTest finds it
  // through the namespace of its argument, a lookup that would pass over the unnamed namespace
  // below.
  constexpr const char* names[] = {"starting", "running", "publishing", "backing_off", "stopped", "home_lost"};
  *out << names[static_cast<int>(state)];
}

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// --- command line ----------------------------------------------------------------

struct CommandLineCase {
  std::vector<std::string_view> args;
  std::optional<Action> action;  // nullopt: a usage error
  // Stays 0 for the commands that take no pid; the test checks that too. Since 0 is refused as an
  // argument of __brain, it cannot be mistaken for a pid that was given.
  std::uint32_t broker_pid = 0;
};

TEST(CommandLine, AcceptsOnlyTheKnownCommands) {
  // The refused rows change one thing at a time: a missing word, an extra word, another case, the
  // wrong order. For the pid they try zero, a sign, trailing text, and 4294967296, which is one
  // more than 32 bits hold and must not wrap round to 0.
  const CommandLineCase cases[] = {
      {{"daemon", "run"}, Action::run},
      {{"daemon", "status"}, Action::status},
      {{"--help"}, Action::help},
      {{"__brain", "4711"}, Action::brain, 4711},
      {{}, std::nullopt},
      {{"daemon"}, std::nullopt},
      {{"daemon", "start"}, std::nullopt},
      {{"daemon", "Run"}, std::nullopt},
      {{"daemon", "run", "now"}, std::nullopt},
      {{"status"}, std::nullopt},
      {{"run", "daemon"}, std::nullopt},
      {{"__brain"}, std::nullopt},
      {{"__brain", "0"}, std::nullopt},
      {{"__brain", "-5"}, std::nullopt},
      {{"__brain", "12x"}, std::nullopt},
      {{"__brain", "4294967296"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) shown += std::string(a) + " ";
    auto parsed = parse_command_line(c.args);
    // An assertion that ends the test, because the lines below read either the error or the value,
    // and reading the wrong one of the two is not allowed.
    ASSERT_EQ(parsed.has_value(), c.action.has_value()) << shown;
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty()) << shown;
      continue;
    }
    EXPECT_EQ(parsed->action, *c.action) << shown;
    EXPECT_EQ(parsed->broker_pid, c.broker_pid) << shown;
  }
}

TEST(CommandLine, HomeMustBeSetAndAbsolute) {
  // Absolute on every platform ("/tmp/x" is not, on Windows).
  const std::filesystem::path absolute = std::filesystem::temp_directory_path() / "x";
  // The temporary directory only supplies an absolute path in the platform's own form; nothing is
  // created in it.
  EXPECT_EQ(home_from_variable(absolute.string()).value(), absolute);
  EXPECT_EQ(home_from_variable(std::nullopt).error(), "KYR_HOME is not set");
  EXPECT_EQ(home_from_variable(std::string()).error(), "KYR_HOME is empty");
  // The message quotes the value it refused, so a relative path can be recognised from the error
  // alone.
  EXPECT_EQ(home_from_variable(std::string("tmp/x")).error(), "KYR_HOME must be an absolute path, not 'tmp/x'");
  // "\\?\" before a drive or UNC path: absolute where such paths are (Windows), refused elsewhere.
  const bool windows_paths = std::filesystem::path("C:\\x").is_absolute();
  // The expected answer is asked of the library at run time, so one test serves the platforms that
  // know drive letters and those that do not.
  EXPECT_EQ(home_from_variable(std::string("\\\\?\\C:\\x")).has_value(), windows_paths);
  EXPECT_EQ(home_from_variable(std::string("\\\\?\\UNC\\server\\share\\x")).has_value(),
            std::filesystem::path("\\\\server\\share\\x").is_absolute());  // not in MinGW's library
  // After the prefix there must be a drive or a UNC share. A bare name or a Unix path behind it is
  // refused everywhere, even though "/tmp/x" alone would be absolute on Unix.
  EXPECT_FALSE(home_from_variable(std::string("\\\\?\\x")).has_value());
  EXPECT_FALSE(home_from_variable(std::string("\\\\?\\/tmp/x")).has_value());
}

TEST(CommandLine, LogIsOnForAnyValueButEmptyAndZero) {
  // The value is not read as a yes or no: "yes" and "1" count alike, and just the exact text "0",
  // the empty text and an unset variable leave the log off.
  EXPECT_TRUE(log_requested(std::string("1")));
  EXPECT_TRUE(log_requested(std::string("yes")));
  EXPECT_FALSE(log_requested(std::string("0")));
  EXPECT_FALSE(log_requested(std::string()));
  EXPECT_FALSE(log_requested(std::nullopt));
}

// --- respawn throttle ----------------------------------------------------------------

const Clock::time_point t0{};

TEST(RespawnThrottle, FreeBurstThenDoublingBackOffUpToItsCap) {
  RespawnThrottle throttle;
  // Five deaths cost nothing. From the sixth on the pause doubles from 100 ms, and after 3200 ms
  // the cap of 5000 ms takes the place of 6400 ms. All deaths fall on the same moment, so no time
  // passes in which the bucket could refill.
  const std::vector<milliseconds> expected{0ms,   0ms,    0ms,    0ms,    0ms,    100ms, 200ms,
                                           400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms};
  std::vector<milliseconds> delays;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    delays.push_back(std::chrono::duration_cast<milliseconds>(throttle.delay_after_death(t0, 1ms)));
  }
  EXPECT_EQ(delays, expected);
}

TEST(RespawnThrottle, KillsAtTheRefillRateNeverWait) {
  RespawnThrottle steady;
  RespawnThrottle hurried;
  int steady_waits = 0, hurried_waits = 0;
  for (int i = 0; i < 200; ++i) {
    // One death each 250 ms is just what the refill makes good, so the bucket stays filled for all
    // 200 deaths. At 200 ms a death spends one free start and earns back 0.8, so the five free
    // ones run out after some twenty deaths and the waits begin.
    if (steady.delay_after_death(t0 + i * 250ms, 250ms) > 0ms) ++steady_waits;
    if (hurried.delay_after_death(t0 + i * 200ms, 200ms) > 0ms) ++hurried_waits;
  }
  EXPECT_EQ(steady_waits, 0);
  EXPECT_GT(hurried_waits, 0) << "deaths faster than the refill must drain the bucket";
}

TEST(RespawnThrottle, OnlyABrainThatSettledEndsTheBackOff) {
  RespawnThrottle throttle;
  // Six deaths at one moment use up the burst and begin the back-off.
  for (int i = 0; i < 6; ++i) throttle.delay_after_death(t0, 0ms);
  // The two deaths below mark the boundary by how long the brain had run, not by how much time
  // went by: 9999 ms still counts as a crash and has to wait, while 10 s counts as settled and
  // brings back an immediate start.
  EXPECT_GT(throttle.delay_after_death(t0 + 60s, 9999ms), 0ms) << "a quiet minute alone does not reset it";
  EXPECT_EQ(throttle.delay_after_death(t0 + 80s, 10s), 0ms);
}

TEST(RespawnThrottle, CrashLoopIsSlowedButNeverAbandoned) {
  RespawnThrottle throttle;
  Clock::time_point now = t0;
  int starts_in_5s = 0;
  Clock::duration longest_pause{};
  // Two minutes of simulated time: now moves by the brain's 1 ms of life and by the pause the
  // throttle asked for, so the test itself does not sleep.
  while (now < t0 + 120s) {
    if (now < t0 + 5s) ++starts_in_5s;
    now += 1ms;  // the brain dies right after its start
    Clock::duration delay = throttle.delay_after_death(now, 1ms);
    longest_pause = std::max(longest_pause, delay);
    now += delay;
  }
  // The first start, five free respawns, and those after pauses of 100, 200, 400, 800 and 1600 ms
  // make eleven starts within 5 s. The bounds are kept loose so that they hold the behaviour and
  // not the exact count.
  EXPECT_GT(starts_in_5s, 5);
  EXPECT_LT(starts_in_5s, 50);
  // The longest pause equals the cap: the loop slows down to one start in about 5 s, but there is
  // no death after which the throttle gives up.
  EXPECT_EQ(longest_pause, 5s);
}

// --- supervisor -----------------------------------------------------------------------

TEST(Supervisor, TracksPhasesGenerationsAndRespawns) {
  // The supervisor keeps the books and starts nothing itself: pids and moments are told to it, and
  // it answers with the generation or with the pause before the next start.
  Supervisor supervisor(100, t0);
  EXPECT_FALSE(supervisor.has_brain());
  EXPECT_EQ(supervisor.next_start(), t0) << "the first brain is due at once";

  EXPECT_EQ(supervisor.brain_started(201, t0), 1u);
  StatusSnapshot s = supervisor.snapshot(t0 + 3s);
  EXPECT_EQ(s.phase, BrainPhase::up);
  EXPECT_EQ(s.brain_pid, 201u);
  EXPECT_EQ(s.brain_uptime, 3s);
  EXPECT_EQ(s.respawns, 0u);

  // The first death lies within the free burst, so the successor is due at once.
  EXPECT_EQ(supervisor.brain_ended(t0 + 3s), 0ms);
  EXPECT_FALSE(supervisor.has_brain());
  EXPECT_EQ(supervisor.brain_started(202, t0 + 3s), 2u);
  s = supervisor.snapshot(t0 + 4s);
  EXPECT_EQ(s.broker_pid, 100u);
  EXPECT_EQ(s.brain_pid, 202u);
  EXPECT_EQ(s.generation, 2u);
  // The first start is not a respawn, so this is one less than the generation.
  EXPECT_EQ(s.respawns, 1u);
  EXPECT_EQ(s.broker_uptime, 4s);
}

TEST(Supervisor, FailedStartsAreThrottledLikeDeaths) {
  Supervisor supervisor(100, t0);
  Clock::duration delay{};
  // Failed starts draw on the same burst as deaths: five are free and the sixth brings the first
  // pause. A home or system in which no brain can start is thus not hammered with attempts.
  for (int i = 0; i < 6; ++i) delay = supervisor.start_failed(t0);
  EXPECT_EQ(delay, 100ms);
  EXPECT_EQ(supervisor.next_start(), t0 + 100ms);
  StatusSnapshot s = supervisor.snapshot(t0 + 40ms);
  EXPECT_EQ(s.phase, BrainPhase::waiting);
  // The time left is counted from the moment of the snapshot: 100 ms less the 40 ms gone by.
  EXPECT_EQ(s.next_start_in, 60ms);
  // A start that failed uses up no generation, so the first brain that does run will still be
  // number 1.
  EXPECT_EQ(s.generation, 0u);
}

// --- broker sequences ----------------------------------------------------------------

std::string shown(Clock::duration delay) {
  // Zero or less is written as "off", so that a recorded call without a delay cannot be taken for
  // a timer that is about to fire.
  if (delay <= Clock::duration::zero()) return "off";
  return std::to_string(std::chrono::duration_cast<milliseconds>(delay).count()) + "ms";
}

// Records what the core asks for, one line per call; pids count up from 101.
class RecordingHost final : public BrokerHost {
 public:
  // Log lines and requests go into the same list, which lets a test check their order against each
  // other, such as a message that must come after the write it reports.
  std::vector<std::string> calls;
  int failing_spawns = 0;                                  // the next this many starts fail
  std::deque<std::optional<WriteError>> readiness_writes;  // outcomes of the next writes; empty: success
  std::optional<WriteError> anchor_write;                  // what writing the anchor file gives
  // The transparent comparison lets remove_file look up a string_view without making a string of
  // it.
  std::map<std::string, Error, std::less<>> failing_removes;  // the names whose removal fails, and how
  std::optional<std::string> gone;                         // what home_gone answers

  std::expected<std::uint32_t, Error> spawn_brain() override {
    // A failure takes no pid: after one failed start the first brain still gets 101, so the pids
    // in the tests count brains that ran, not attempts.
    if (failing_spawns > 0) {
      --failing_spawns;
      calls.push_back("spawn fails");
      return std::unexpected(Error{11, "spawn kyr", "Resource temporarily unavailable"});
    }
    calls.push_back("spawn " + std::to_string(next_pid_));
    return next_pid_++;
  }
  void release_ended_brains() override { calls.push_back("release ended brains"); }
  void stop_brain() override { calls.push_back("stop brain"); }
  std::expected<void, WriteError> write_file(std::string_view name, std::string_view text) override {
    // Only the first line of the text is recorded. The readiness file is a single line and so
    // shows whole; text without a newline would show whole as well.
    calls.push_back("write " + std::string(name) + " " + std::string(text.substr(0, text.find('\n'))));
    std::optional<WriteError> outcome;
    // The two sources differ: the anchor's outcome stays for as long as it is set, whereas each
    // readiness write uses up one entry of the queue and succeeds once the queue is empty.
    if (name == anchor_file_name) {
      outcome = anchor_write;
    } else if (!readiness_writes.empty()) {
      outcome = readiness_writes.front();
      readiness_writes.pop_front();
    }
    if (outcome) return std::unexpected(*outcome);
    return {};
  }
  std::expected<void, Error> remove_file(std::string_view name) override {
    calls.push_back("remove " + std::string(name));
    // The entry is left in place, so a name set to fail goes on failing for the rest of the test.
    if (auto failing = failing_removes.find(name); failing != failing_removes.end()) {
      return std::unexpected(failing->second);
    }
    return {};
  }
  void arm_timer(Clock::duration delay) override { calls.push_back("timer " + shown(delay)); }
  std::optional<std::string> home_gone() override {
    calls.push_back("look at home");
    return gone;
  }
  void say(std::string_view line) override { calls.push_back(std::string(line)); }

  // The calls since the last take.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

 private:
  std::uint32_t next_pid_ = 101;
};

constexpr std::string_view anchor_text = "kyr-anchor-test\n";

// A core of broker 100 in /home/k, and the host it drives.
struct Bench {
  explicit Bench(bool log, PublishPatience patience = {}) : core(host, 100, "/home/k", log, t0, patience) {}
  // The host must stay declared before the core, which is built with a reference to it. The order
  // also fixes the names that the tests bind with [host, core].
  RecordingHost host;
  BrokerCore core;
};

// A core that has started and published its first brain (pid 101), with the
// calls of that start taken.
struct StartedCore : Bench {
  explicit StartedCore(bool log, PublishPatience patience = {}) : Bench(log, patience) {
    // Starting at t0 also sets the home's first check to 250 ms, from which many of the timers
    // expected below are reckoned. A test that needs the start itself to go wrong takes a Bench,
    // since here it is already over.
    core.start(t0, anchor_text);
    host.take();
  }
};

// The flag after the error marks the failure as passing, and the core then writes again. A
// WriteError without it, such as "Is a directory" below, is given up at the first try.
const WriteError busy{Error{32, "move brain.ready.tmp to brain.ready", "in use"}, true};
// A WakeUp holds a stop request, the text of a brain's end, and whether the timer fired, in this
// order; one wake-up may bring several. The number in the stop request is the exit status it asks
// for, here 0 because a signal is an orderly end.
const WakeUp stop_on_sigterm{StopRequest{"SIGTERM", 0}, std::nullopt, false};
const WakeUp timer{std::nullopt, std::nullopt, true};

WakeUp brain_ended(std::string how) { return WakeUp{std::nullopt, std::move(how), false}; }

// How each state is reached, from a fresh core; the calls on the way are taken.
void arrive_running(Bench& bench) { bench.core.start(t0, anchor_text); }

// Brain 101 ended at 100 ms, and its successor's file is busy: written again at 110 ms.
void arrive_publishing(Bench& bench) {
  arrive_running(bench);
  // Set after the start, so the first brain's file is written without trouble. The single entry is
  // used up by the successor's first write, and later writes succeed unless a row queues more.
  bench.host.readiness_writes = {busy};
  bench.core.wake(t0 + 100ms, brain_ended("exited with status 1"));
}

// Five brains died at once, the free burst; brain 106 died at 1 ms and its
// successor is due at 101 ms.
void arrive_backing_off(Bench& bench) {
  arrive_running(bench);
  // Brains 101 to 105 die here and are each replaced at once, which leaves brain 106 running for
  // the line below.
  for (int death = 0; death < 5; ++death) bench.core.wake(t0, brain_ended("exited with status 1"));
  bench.core.wake(t0 + 1ms, brain_ended("exited with status 1"));
}

void arrive_stopped(Bench& bench) {
  arrive_running(bench);
  bench.core.wake(t0 + 10ms, stop_on_sigterm);
}

void arrive_home_lost(Bench& bench) {
  arrive_running(bench);
  bench.host.gone = "was removed";
  // 250 ms is when the home's first check falls due; an earlier wake-up would not look and so
  // would not notice the loss.
  bench.core.wake(t0 + 250ms, timer);
}

std::vector<std::string> repeated(int times, const std::vector<std::string>& lines) {
  std::vector<std::string> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), lines.begin(), lines.end());
  return all;
}

// The head is taken by value, so the shared lists of expected calls stay unchanged when rows are
// built from them.
std::vector<std::string> operator+(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct Transition {
  std::string name;
  // Also sets up the host's failures after any steps on the way, where those steps must still
  // succeed.
  std::function<void(Bench&)> arrive;  // from a fresh core to `from`, and what the host will answer next
  BrokerState from;
  std::function<void(BrokerCore&)> event;
  std::vector<std::string> calls;
  BrokerState to;
  // -1 says more than "not checked": the core must then not be finished. With 0 or above it must
  // be finished with exactly this status.
  int exit_status = -1;  // once finished
};

// The order matters: the readiness file goes first, so that it does not name a brain that is being
// stopped, and the anchor goes last, once the brain has been told to stop.
const std::vector<std::string> stopping_on_sigterm{"kyr: stopping on SIGTERM", "remove brain.ready", "stop brain",
                                                   "remove anchor"};
const std::vector<std::string> spawn_failure{"spawn fails",
                                             "kyr: spawn kyr: Resource temporarily unavailable (os error 11)"};
// Unlike an ordinary stop, nothing is removed: KYR_HOME no longer leads to the directory in which
// the broker put its files.
const std::vector<std::string> home_removed{
    "look at home", "kyr: KYR_HOME '/home/k' was removed: stopping the brain and exiting", "stop brain"};

// Every state with every event that can reach it (the loop wakes the core only
// after start(), and a brain can end only while one runs), with the calls it
// makes and the state it leaves. The log is on, so every decision shows.
TEST(BrokerCore, EveryStateAndEvent) {
  auto nothing = [](Bench&) {};
  auto start = [](BrokerCore& core) { core.start(t0, anchor_text); };
  // The timer at the end of a row is set for whatever comes next: the home's check, a retry or a
  // start. A brain that dies at 150 ms and is replaced at once leaves "timer 100ms", because the
  // check at 250 ms is unchanged by the respawn.
  const Transition transitions[] = {
      {"starting, start: the first brain starts and is published at once", nothing, BrokerState::starting, start,
       {"remove brain.ready", "remove anchor", "write anchor kyr-anchor-test", "kyr: broker pid 100 started in /home/k",
        "spawn 101",
        "write brain.ready {\"pid\": 101, \"generation\": 1}", "kyr: brain pid 101 up (generation 1)",
        "timer 250ms"},  // the home's first check
       BrokerState::running},
      {"starting, start: a stale readiness file that cannot go",
       [](Bench& b) {
         // The start ends at this first step, before the anchor is touched or a brain is spawned.
         // Otherwise an old file could name a pid that is not the new brain's.
         b.host.failing_removes.emplace("brain.ready", Error{39, "remove brain.ready", "Directory not empty"});
       },
       BrokerState::starting, start,
       {"remove brain.ready", "kyr: remove brain.ready: Directory not empty (os error 39)"}, BrokerState::stopped, 1},
      {"starting, start: a directory with something in it under the anchor's name",
       [](Bench& b) { b.host.failing_removes.emplace("anchor", Error{39, "remove anchor", "Directory not empty"}); },
       BrokerState::starting, start,
       {"remove brain.ready", "remove anchor", "kyr: remove anchor: Directory not empty (os error 39)"},
       BrokerState::stopped, 1},
      {"starting, start: a home where no file can be created",
       [](Bench& b) {
         // The last flag sets this failure apart from other write errors: it is told as a fault of
         // KYR_HOME and ends with status 2, while a full disk in the next row gives the plain
         // error and status 1.
         b.host.anchor_write = WriteError{Error{13, "create anchor.tmp", "Permission denied"}, false, true};
       },
       BrokerState::starting, start,
       {"remove brain.ready", "remove anchor", "write anchor kyr-anchor-test",
        "kyr: KYR_HOME '/home/k' is not writable: Permission denied"},
       BrokerState::stopped, 2},
      {"starting, start: an anchor file that cannot be written",
       [](Bench& b) { b.host.anchor_write = WriteError{Error{28, "write anchor.tmp", "No space left on device"}}; },
       BrokerState::starting, start,
       {"remove brain.ready", "remove anchor", "write anchor kyr-anchor-test",
        "kyr: write anchor.tmp: No space left on device (os error 28)"},
       BrokerState::stopped, 1},
      {"starting, start: the first readiness file is busy", [](Bench& b) { b.host.readiness_writes = {busy}; },
       BrokerState::starting, start,
       {"remove brain.ready", "remove anchor", "write anchor kyr-anchor-test", "kyr: broker pid 100 started in /home/k",
        "spawn 101",
        "write brain.ready {\"pid\": 101, \"generation\": 1}",
        "kyr: move brain.ready.tmp to brain.ready: in use (os error 32); trying again", "timer 10ms"},
       BrokerState::publishing},
      {"starting, start: no brain can be started", [](Bench& b) { b.host.failing_spawns = 6; },
       BrokerState::starting, start,
       std::vector<std::string>{"remove brain.ready", "remove anchor", "write anchor kyr-anchor-test",
                                "kyr: broker pid 100 started in /home/k"} +
           repeated(5, spawn_failure + std::vector<std::string>{"kyr: respawning the brain at once"}) +
           spawn_failure + std::vector<std::string>{"kyr: backing off: next brain in 100 ms", "timer 100ms"},
       BrokerState::backing_off},

      // The ended brain is held from its end until its successor is published:
      // its pid cannot be the successor's, and is never in the file once it is free.
      {"running, brain ended: its successor starts and is published at once", arrive_running, BrokerState::running,
       [](BrokerCore& core) { core.wake(t0 + 150ms, brain_ended("killed by SIGKILL")); },
       {"remove brain.ready", "kyr: brain pid 101 died: killed by SIGKILL after 150 ms",
        "kyr: respawning the brain at once", "spawn 102", "write brain.ready {\"pid\": 102, \"generation\": 2}",
        "release ended brains", "kyr: brain pid 102 up (generation 2)", "timer 100ms"},
       BrokerState::running},
      {"running, brain ended: too many deaths, so its successor waits",
       [](Bench& b) {
         arrive_running(b);
         // Uses up the free burst in the arrival, so the row's own event is the sixth death, the
         // first that has to wait. The successor is then due at 101 ms, before the home's check at
         // 250 ms, and the timer follows the nearer of the two.
         for (int death = 0; death < 5; ++death) b.core.wake(t0, brain_ended("exited with status 1"));
       },
       BrokerState::running, [](BrokerCore& core) { core.wake(t0 + 1ms, brain_ended("exited with status 1")); },
       {"remove brain.ready", "kyr: brain pid 106 died: exited with status 1 after 1 ms",
        "kyr: backing off: next brain in 100 ms", "timer 100ms"},  // brain 106 is held meanwhile
       BrokerState::backing_off},
      {"running, brain ended: its successor's file is busy",
       [](Bench& b) {
         arrive_running(b);
         // The row expects no "release ended brains": brain 101 stays held while the file of brain
         // 102 is not yet in place.
         b.host.readiness_writes = {busy};
       },
       BrokerState::running, [](BrokerCore& core) { core.wake(t0 + 150ms, brain_ended("killed by SIGKILL")); },
       {"remove brain.ready", "kyr: brain pid 101 died: killed by SIGKILL after 150 ms",
        "kyr: respawning the brain at once", "spawn 102", "write brain.ready {\"pid\": 102, \"generation\": 2}",
        "kyr: move brain.ready.tmp to brain.ready: in use (os error 32); trying again", "timer 10ms"},
       BrokerState::publishing},
      {"running, brain ended: its successor cannot be published",
       [](Bench& b) {
         arrive_running(b);
         // A lasting failure does not end the broker or its brain. The ended brain is released,
         // the home is looked at in case its loss is the cause, and as it is still there the error
         // is reported and the broker goes on as running.
         b.host.readiness_writes = {WriteError{Error{21, "rename brain.ready.tmp to brain.ready", "Is a directory"}}};
       },
       BrokerState::running, [](BrokerCore& core) { core.wake(t0 + 150ms, brain_ended("killed by SIGKILL")); },
       {"remove brain.ready", "kyr: brain pid 101 died: killed by SIGKILL after 150 ms",
        "kyr: respawning the brain at once", "spawn 102", "write brain.ready {\"pid\": 102, \"generation\": 2}",
        "release ended brains", "look at home",
        "kyr: brain pid 102 (generation 2) runs but is not published: "
        "rename brain.ready.tmp to brain.ready: Is a directory (os error 21)",
        "timer 100ms"},
       BrokerState::running},
      {"running, brain ended: its successor cannot be published because the home went",
       [](Bench& b) {
         arrive_running(b);
         // The same path as the row above, but the look at the home now finds the cause. The loss
         // is reported in place of the write error, and the broker ends at 10 ms without waiting
         // for the check at 250 ms.
         b.host.gone = "now names another directory";
         b.host.readiness_writes = {WriteError{Error{2, "create brain.ready.tmp", "No such file or directory"}}};
       },
       BrokerState::running, [](BrokerCore& core) { core.wake(t0 + 10ms, brain_ended("killed by SIGKILL")); },
       {"remove brain.ready", "kyr: brain pid 101 died: killed by SIGKILL after 10 ms",
        "kyr: respawning the brain at once", "spawn 102", "write brain.ready {\"pid\": 102, \"generation\": 2}",
        "release ended brains", "look at home",
        "kyr: KYR_HOME '/home/k' now names another directory: stopping the brain and exiting", "stop brain"},
       BrokerState::home_lost, 1},
      {"running, timer: nothing is due", arrive_running, BrokerState::running,
       [](BrokerCore& core) { core.wake(t0 + 100ms, timer); }, {"timer 150ms"}, BrokerState::running},
      {"running, timer: the home is still there", arrive_running, BrokerState::running,
       [](BrokerCore& core) { core.wake(t0 + 250ms, timer); }, {"look at home", "timer 250ms"},
       BrokerState::running},
      {"running, timer: the home is gone",
       [](Bench& b) {
         arrive_running(b);
         b.host.gone = "was removed";
       },
       BrokerState::running, [](BrokerCore& core) { core.wake(t0 + 250ms, timer); }, home_removed,
       BrokerState::home_lost, 1},
      {"running, stop", arrive_running, BrokerState::running,
       [](BrokerCore& core) { core.wake(t0 + 10ms, stop_on_sigterm); }, stopping_on_sigterm, BrokerState::stopped,
       0},
      {"running, the loop failed, with a brain's end and the timer in the same wake-up", arrive_running,
       BrokerState::running,
       [](BrokerCore& core) {
         // All three at once, and the stop wins: the calls show neither a line on the brain's
         // death, nor a respawn, nor a look at the home, although its check is due. The status 1
         // comes from the stop request, since a failed loop is no orderly end.
         core.wake(t0 + 250ms, WakeUp{StopRequest{"a failed poll", 1}, "killed by SIGKILL", true});
       },
       {"kyr: stopping on a failed poll", "remove brain.ready", "stop brain", "remove anchor"}, BrokerState::stopped,
       1},

      {"publishing, timer: still busy",
       [](Bench& b) {
         arrive_publishing(b);
         // The second try fails as the first did. The pause doubles from 10 to 20 ms, and the
         // failure is not told again, though the log is on.
         b.host.readiness_writes = {busy};
       },
       BrokerState::publishing,
       [](BrokerCore& core) { core.wake(t0 + 110ms, timer); },
       {"write brain.ready {\"pid\": 102, \"generation\": 2}", "timer 20ms"}, BrokerState::publishing},
      {"publishing, timer: written at last",
       [](Bench& b) {
         arrive_publishing(b);
         // Makes the coming write succeed. The ended brain is released only after that write, and
         // the timer goes back to the home's check: 250 ms less the 110 gone by.
         b.host.readiness_writes.clear();
       },
       BrokerState::publishing, [](BrokerCore& core) { core.wake(t0 + 110ms, timer); },
       {"write brain.ready {\"pid\": 102, \"generation\": 2}", "release ended brains",
        "kyr: brain pid 102 up (generation 2)", "timer 140ms"},
       BrokerState::running},
      {"publishing, timer: busy beyond the patience",
       [](Bench& b) {
         arrive_publishing(b);
         // The wake-up comes 10 s after the first try at 100 ms, which is where the default
         // patience ends. One last write is still made before the core gives up. The home is
         // looked at twice: first because its check is long overdue, then to explain the failed
         // write.
         b.host.readiness_writes = {busy};
       },
       BrokerState::publishing, [](BrokerCore& core) { core.wake(t0 + 100ms + 10s, timer); },
       {"look at home", "write brain.ready {\"pid\": 102, \"generation\": 2}", "release ended brains",
        "look at home",
        "kyr: brain pid 102 (generation 2) runs but is not published: "
        "move brain.ready.tmp to brain.ready: in use (os error 32)",
        "timer 250ms"},
       BrokerState::running},
      {"publishing, timer: the next try is not due", arrive_publishing, BrokerState::publishing,
       [](BrokerCore& core) { core.wake(t0 + 105ms, timer); }, {"timer 5ms"}, BrokerState::publishing},
      {"publishing, timer: the home is gone",
       [](Bench& b) {
         arrive_publishing(b);
         // At 250 ms the retry due at 110 ms is also waiting, but the home is looked at first, so
         // no write follows into a directory that is gone.
         b.host.gone = "was removed";
       },
       BrokerState::publishing, [](BrokerCore& core) { core.wake(t0 + 250ms, timer); }, home_removed,
       BrokerState::home_lost, 1},
      {"publishing, brain ended: the retry goes with it", arrive_publishing, BrokerState::publishing,
       [](BrokerCore& core) { core.wake(t0 + 120ms, brain_ended("killed by SIGKILL")); },
       {"remove brain.ready", "kyr: brain pid 102 died: killed by SIGKILL after 20 ms",
        "kyr: respawning the brain at once", "spawn 103", "write brain.ready {\"pid\": 103, \"generation\": 3}",
        "release ended brains", "kyr: brain pid 103 up (generation 3)", "timer 130ms"},
       BrokerState::running},
      {"publishing, stop", arrive_publishing, BrokerState::publishing,
       [](BrokerCore& core) { core.wake(t0 + 105ms, stop_on_sigterm); }, stopping_on_sigterm, BrokerState::stopped,
       0},

      {"backing_off, timer: the next start is not due", arrive_backing_off, BrokerState::backing_off,
       [](BrokerCore& core) { core.wake(t0 + 50ms, timer); }, {"timer 51ms"}, BrokerState::backing_off},
      {"backing_off, timer: the next brain starts", arrive_backing_off, BrokerState::backing_off,
       [](BrokerCore& core) { core.wake(t0 + 101ms, timer); },
       {"spawn 107", "write brain.ready {\"pid\": 107, \"generation\": 7}", "release ended brains",
        "kyr: brain pid 107 up (generation 7)", "timer 149ms"},
       BrokerState::running},
      {"backing_off, timer: the next brain cannot be started",
       [](Bench& b) {
         arrive_backing_off(b);
         // The back-off doubles to 200 ms, which puts the next start at 301 ms. The timer is
         // nevertheless set to 149 ms, since the home's check at 250 ms comes sooner.
         b.host.failing_spawns = 1;
       },
       BrokerState::backing_off, [](BrokerCore& core) { core.wake(t0 + 101ms, timer); },
       spawn_failure + std::vector<std::string>{"kyr: backing off: next brain in 200 ms", "timer 149ms"},
       BrokerState::backing_off},
      {"backing_off, timer: the home is gone",
       [](Bench& b) {
         arrive_backing_off(b);
         // The start due at 101 ms is overdue as well, but the look at the home comes first and no
         // brain is spawned.
         b.host.gone = "was removed";
       },
       BrokerState::backing_off, [](BrokerCore& core) { core.wake(t0 + 250ms, timer); }, home_removed,
       BrokerState::home_lost, 1},
      {"backing_off, stop", arrive_backing_off, BrokerState::backing_off,
       [](BrokerCore& core) { core.wake(t0 + 50ms, stop_on_sigterm); }, stopping_on_sigterm, BrokerState::stopped,
       0},

      // The loop hands over everything one wake-up brought, even after an
      // event finished the core: the rest changes nothing.
      {"stopped, anything", arrive_stopped, BrokerState::stopped,
       [](BrokerCore& core) {
         // The end of the brain that the stop itself brought about arrives here. It must not be
         // taken for a crash and start a successor.
         core.wake(t0 + 20ms, brain_ended("killed by SIGTERM"));
         core.wake(t0 + 600ms, timer);
         core.wake(t0 + 700ms, WakeUp{StopRequest{"SIGINT", 0}, "killed by SIGTERM", true});
       },
       {}, BrokerState::stopped, 0},
      {"home_lost, anything", arrive_home_lost, BrokerState::home_lost,
       [](BrokerCore& core) {
         core.wake(t0 + 250ms, brain_ended("killed by SIGTERM"));
         core.wake(t0 + 600ms, timer);
         // A stop request after the loss does not turn the exit status 1 into the 0 that it asks
         // for.
         core.wake(t0 + 700ms, stop_on_sigterm);
       },
       {}, BrokerState::home_lost, 1},
  };
  for (const Transition& transition : transitions) {
    SCOPED_TRACE(transition.name);
    // Each row has a fresh core, so no throttle, pid or timer carries over from the row before.
    Bench bench(true);
    transition.arrive(bench);
    // Guards the row itself: if the way there no longer leads to the state it names, the expected
    // calls below would mean nothing.
    ASSERT_EQ(bench.core.state(), transition.from);
    // Drops the calls made on the way, so just those of the event are compared.
    bench.host.take();
    transition.event(bench.core);
    EXPECT_EQ(bench.host.take(), transition.calls);
    EXPECT_EQ(bench.core.state(), transition.to);
    EXPECT_EQ(bench.core.finished(), transition.exit_status >= 0);
    if (bench.core.finished()) {
      EXPECT_EQ(bench.core.exit_status(), transition.exit_status);
    }
  }
}

TEST(BrokerCore, QuietWithoutTheLogButFailuresAreAlwaysSaid) {
  Bench bench(false);
  auto& [host, core] = bench;
  // The one failed start is said even with the log off, while the decision to respawn at once and
  // the "up" line are absent. The second attempt still gets pid 101 and generation 1.
  host.failing_spawns = 1;
  core.start(t0, anchor_text);
  EXPECT_EQ(host.take(), (std::vector<std::string>{
                             "remove brain.ready",
                             "remove anchor",
                             "write anchor kyr-anchor-test",
                             "spawn fails",
                             "kyr: spawn kyr: Resource temporarily unavailable (os error 11)",
                             "spawn 101",
                             "write brain.ready {\"pid\": 101, \"generation\": 1}",
                             "timer 250ms",
                         }));
}

// A stop that leaves a file of the broker's in the home is said, and ends
// with a failure's status even when the stop itself was asked for.
TEST(BrokerCore, AStopThatLeavesAFileBehindIsAFailure) {
  // Each of the two files is tried alone, since a stop removes them at different points, before
  // and after the brain is stopped.
  for (std::string_view left : {readiness_file_name, anchor_file_name}) {
    SCOPED_TRACE(left);
    StartedCore bench(false);
    bench.host.failing_removes.emplace(std::string(left), Error{5, "remove " + std::string(left), "Input/output error"});
    bench.core.wake(t0 + 100ms, stop_on_sigterm);
    const std::vector<std::string> calls = bench.host.take();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "kyr: remove " + std::string(left) + ": Input/output error (os error 5)"),
              calls.end());
    EXPECT_TRUE(bench.core.finished());
    // The request asked for 0; the file left behind turns it into 1.
    EXPECT_EQ(bench.core.exit_status(), 1);
  }
}

TEST(BrokerCore, BrainsThatKeepDyingWaitForTheTimer) {
  Bench bench(false);
  auto& [host, core] = bench;
  core.start(t0, anchor_text);
  for (int death = 0; death < 5; ++death) core.wake(t0, brain_ended("exited with status 1"));  // the free burst
  host.take();
  core.wake(t0 + 1ms, brain_ended("exited with status 1"));
  // No spawn and no "release ended brains": the successor has to wait, so the timer alone carries
  // the start, and the core returns to its loop meanwhile.
  EXPECT_EQ(host.take(), (std::vector<std::string>{"remove brain.ready", "timer 100ms"}))
      << "brain 106 is held meanwhile";
  EXPECT_EQ(core.snapshot(t0 + 1ms).phase, BrainPhase::waiting);
  core.wake(t0 + 50ms, timer);  // early: nothing is due yet
  // A wake-up before its time changes nothing but the timer, which is set to the rest: 101 ms less
  // 50.
  EXPECT_EQ(host.take(), (std::vector<std::string>{"timer 51ms"}));
  core.wake(t0 + 101ms, timer);
  EXPECT_EQ(host.take(), (std::vector<std::string>{"spawn 107", "write brain.ready {\"pid\": 107, \"generation\": 7}",
                                                   "release ended brains", "timer 149ms"}));
  // Brain 107 is generation 7, hence six respawns: five free ones and the one that waited.
  EXPECT_EQ(core.snapshot(t0 + 2s).respawns, 6u);
}

TEST(BrokerCore, ABrainThatCannotBePublishedIsSaidSoAndNeverUp) {
  Bench bench(true);
  auto& [host, core] = bench;
  // Queued before the start, so it meets the very first readiness write. With no earlier brain to
  // hold, the expected calls have no release; the look at the home still precedes the report.
  host.readiness_writes.push_back(WriteError{Error{21, "rename brain.ready.tmp to brain.ready", "Is a directory"}});
  core.start(t0, anchor_text);
  EXPECT_EQ(host.take(), (std::vector<std::string>{
                             "remove brain.ready",
                             "remove anchor",
                             "write anchor kyr-anchor-test",
                             "kyr: broker pid 100 started in /home/k",
                             "spawn 101",
                             "write brain.ready {\"pid\": 101, \"generation\": 1}",
                             "look at home",
                             "kyr: brain pid 101 (generation 1) runs but is not published: "
                             "rename brain.ready.tmp to brain.ready: Is a directory (os error 21)",
                             "timer 250ms",
                         }));
}

TEST(BrokerCore, TheHomeIsLookedAtOnTheTimerAndItsLossEndsTheBroker) {
  StartedCore started(false);
  // Binding to the two members works on the derived type because StartedCore adds no data members
  // of its own; one added there would break these lines.
  auto& [host, core] = started;
  core.wake(t0 + 250ms, timer);
  EXPECT_EQ(host.take(), (std::vector<std::string>{"look at home", "timer 250ms"}));
  core.wake(t0 + 300ms, timer);  // woken for something else: the home's check is not due
  // The check stays fixed at 500 ms, 250 after the last one: an early wake-up neither looks nor
  // pushes it back.
  EXPECT_EQ(host.take(), (std::vector<std::string>{"timer 200ms"}));
  host.gone = "was removed";
  core.wake(t0 + 500ms, timer);
  EXPECT_EQ(host.take(), home_removed);
  EXPECT_TRUE(core.finished());
  EXPECT_EQ(core.state(), BrokerState::home_lost);
  EXPECT_EQ(core.exit_status(), 1);
}

// A busy file is written again on the timer, the pause doubling, and never
// in a wait of the loop's own; the ended brain stays held meanwhile.
TEST(BrokerCore, ABusyReadinessFileIsWrittenAgainWithPatience) {
  StartedCore started(true);
  auto& [host, core] = started;
  // Three failures and then success: the writes fall at 100, 110, 130 and 170 ms, after pauses of
  // 10, 20 and 40 ms. The fourth finds the queue empty and goes through.
  host.readiness_writes = {busy, busy, busy};
  core.wake(t0 + 100ms, brain_ended("exited with code 1"));
  EXPECT_EQ(host.take(), (std::vector<std::string>{
                             "remove brain.ready",
                             "kyr: brain pid 101 died: exited with code 1 after 100 ms",
                             "kyr: respawning the brain at once",
                             "spawn 102",
                             "write brain.ready {\"pid\": 102, \"generation\": 2}",
                             "kyr: move brain.ready.tmp to brain.ready: in use (os error 32); trying again",
                             "timer 10ms",
                         }));
  core.wake(t0 + 110ms, timer);
  EXPECT_EQ(host.take(),
            (std::vector<std::string>{"write brain.ready {\"pid\": 102, \"generation\": 2}", "timer 20ms"}));
  core.wake(t0 + 130ms, timer);
  EXPECT_EQ(host.take(),
            (std::vector<std::string>{"write brain.ready {\"pid\": 102, \"generation\": 2}", "timer 40ms"}));
  // Only now is brain 101 released and brain 102 called up. The timer returns to the home's check,
  // 250 ms less 170.
  core.wake(t0 + 170ms, timer);
  EXPECT_EQ(host.take(), (std::vector<std::string>{"write brain.ready {\"pid\": 102, \"generation\": 2}",
                                                   "release ended brains", "kyr: brain pid 102 up (generation 2)",
                                                   "timer 80ms"}));
}

TEST(BrokerCore, AFileBusyForLongerThanThePatienceIsReportedOnceAndReleasesTheEndedBrain) {
  const WriteError denied{Error{5, "move brain.ready.tmp to brain.ready", "Access is denied."}, true};
  // A first pause of 10 ms, doubled up to 40 ms at most, and 100 ms in all, so that the end of the
  // patience is reached within a few steps.
  StartedCore started(false, PublishPatience{10ms, 40ms, 100ms});
  auto& [host, core] = started;
  // Far more failures than the ten steps can use, so the writes stop because the patience ends and
  // not because one succeeds.
  host.readiness_writes.assign(100, denied);
  core.wake(t0 + 50ms, brain_ended("exited with code 1"));
  Clock::time_point now = t0 + 50ms;
  std::vector<std::string> calls, without_timers;
  // The try that gives up is the fourth wake-up, 100 ms after the first write. The steps after it
  // show that no further write or report follows.
  for (int step = 0; step < 10; ++step) {
    std::vector<std::string> taken = host.take();
    calls.insert(calls.end(), taken.begin(), taken.end());
    // Skips the six characters of "timer "; the number is read up to the "ms". This needs each
    // wake-up to end by arming a timer.
    now += milliseconds(std::stoi(taken.back().substr(6)));  // the last call arms the timer: it fires then
    core.wake(now, timer);
  }
  for (const std::string& call : calls) {
    // The looks at the home are left out along with the timers; they depend on the 250 ms check,
    // which goes on by itself.
    if (call.starts_with("write") || call.starts_with("release") || call.starts_with("kyr:")) {
      without_timers.push_back(call);
    }
  }
  // The first try, then after pauses of 10, 20, 40 and (cut at the patience's end) 30 ms.
  EXPECT_EQ(without_timers, (std::vector<std::string>{
                                "write brain.ready {\"pid\": 102, \"generation\": 2}",
                                "write brain.ready {\"pid\": 102, \"generation\": 2}",
                                "write brain.ready {\"pid\": 102, \"generation\": 2}",
                                "write brain.ready {\"pid\": 102, \"generation\": 2}",
                                "write brain.ready {\"pid\": 102, \"generation\": 2}",
                                "release ended brains",
                                "kyr: brain pid 102 (generation 2) runs but is not published: "
                                "move brain.ready.tmp to brain.ready: Access is denied. (os error 5)",
                            }))
      << ::testing::PrintToString(calls);
  // A brain that cannot be published does not end the broker, as long as its home is there.
  EXPECT_FALSE(core.finished());
}

// --- texts ---------------------------------------------------------------------------

TEST(Messages, StatusReplyOfARunningBrain) {
  StatusSnapshot s;
  s.broker_pid = 100;
  s.broker_uptime = 75s;
  s.phase = BrainPhase::up;
  s.brain_pid = 202;
  s.brain_uptime = 3s;
  s.generation = 2;
  s.respawns = 1;
  // Compared whole, so the order of the lines and the final newline count too. The 75 s show both
  // forms of a duration: "1m 15s" for the broker, and plain seconds for the brain below one
  // minute.
  EXPECT_EQ(format_status(s),
            "daemon: running\n"
            "broker: pid 100\n"
            "brain: pid 202 (up 3s)\n"
            "generation: 2\n"
            "respawns: 1\n"
            "uptime: 1m 15s\n");
}

TEST(Messages, BrainLineWithoutABrain) {
  // Without a brain, a zero wait reads as a restart and a longer one as a back-off. The 399.4 ms
  // are rounded up to 400.
  const std::pair<Clock::duration, std::string> cases[] = {
      {0ms, "brain: restarting"},
      {399'400us, "brain: backing off (next start in 400 ms)"},
  };
  for (const auto& [next_start_in, line] : cases) {
    StatusSnapshot s;
    s.phase = BrainPhase::waiting;
    s.next_start_in = next_start_in;
    std::string text = format_status(s);
    EXPECT_TRUE(text.starts_with("daemon: running\n")) << text;
    // The newlines on both sides make sure that the text is a line of its own and not part of a
    // longer one.
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << text;
  }
}

TEST(Messages, ReadinessFileIsOneJsonObjectNamingThePid) {
  // The largest 32-bit value would come out as -1 if the pid went through a signed type on its way
  // into the text.
  const std::string text = readiness_json(4294967295u, 12);
  EXPECT_EQ(text, "{\"pid\": 4294967295, \"generation\": 12}\n");
  // The exact text is checked above; parsing it also shows that a real JSON reader gets the same
  // numbers back.
  auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["pid"].get<std::uint64_t>(), 4294967295u);
  EXPECT_EQ(json["generation"].get<std::uint64_t>(), 12u);
}

TEST(Messages, DurationsReadLikeAClock) {
  // Parts of a second are cut off, so 999 ms is still "0s", and a negative duration reads as zero.
  // Units after the first have two digits. From a day on the seconds are dropped: 2 days, 5 hours,
  // 3 minutes and 9 seconds give "2d 05h 03m".
  const std::pair<Clock::duration, std::string> cases[] = {
      {0ms, "0s"},
      {999ms, "0s"},
      {59s, "59s"},
      {60s, "1m 00s"},
      {3599s, "59m 59s"},
      {3600s + 65s, "1h 01m 05s"},
      {86400s * 2 + 3600s * 5 + 180s + 9s, "2d 05h 03m"},
      {-5s, "0s"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(format_duration(duration), text);
  // Rounded up here, the opposite of format_duration, which cuts off.
  EXPECT_EQ(format_milliseconds(1us), "1 ms") << "a pending start never shows as due";
  EXPECT_EQ(format_milliseconds(5s), "5000 ms");
}

}  // namespace
}  // namespace kyr
