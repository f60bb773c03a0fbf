// The waits: first the shape of a poll against a scripted clock, where every
// step can be seen; then the real waits on real files, with bounds that only
// the monotonic clock guarantees and nothing that depends on load.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "harness/readiness/readiness.hpp"
#include "support/temp_dir.hpp"

namespace {

using harness::Pid;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that moves only when an attempt or a pause says so, and a record of
// every step of the poll.
struct ScriptedPoll {
  Clock::time_point now{1h};
  Clock::duration attempt_takes{0};
  std::vector<std::optional<Pid>> answers;  // one per attempt; nothing once they run out
  std::vector<std::string> steps;
  std::size_t attempts = 0;

  std::optional<Pid> run(std::chrono::milliseconds timeout) {
    return harness::detail::poll_for_pid(
        [this] {
          steps.push_back("clock");
          return now;
        },
        timeout,
        [this]() -> std::optional<Pid> {
          steps.push_back("attempt");
          now += attempt_takes;
          const std::size_t index = attempts++;
          return index < answers.size() ? answers[index] : std::nullopt;
        },
        [this](std::chrono::milliseconds pause) {
          steps.push_back("pause " + std::to_string(pause.count()));
          now += pause;
        });
  }
};

using Steps = std::vector<std::string>;

TEST(PollShape, ZeroOrNegativeTimeoutMakesOnlyTheLastLook) {
  for (const auto timeout : {0ms, -1ms}) {
    ScriptedPoll poll;
    poll.answers = {812};
    EXPECT_EQ(poll.run(timeout), Pid{812});
    EXPECT_EQ(poll.steps, (Steps{"clock", "clock", "attempt"}));
  }
}

// A run stopped for 35 s in a pause (Ctrl-Z, then fg) finds its deadline
// long past: the file, written meanwhile, is still looked at once more.
TEST(PollShape, AWaitStoppedPastItsDeadlineLooksOnceMore) {
  ScriptedPoll poll;
  poll.answers = {std::nullopt, 812};
  bool stopped = false;
  const auto found = harness::detail::poll_for_pid(
      [&] { return poll.now; }, 30s,
      [&]() -> std::optional<Pid> {
        const std::size_t index = poll.attempts++;
        return index < poll.answers.size() ? poll.answers[index] : std::nullopt;
      },
      [&](std::chrono::milliseconds pause) {
        poll.now += stopped ? pause : 35s;
        stopped = true;
      });
  EXPECT_EQ(found, Pid{812});
  EXPECT_EQ(poll.attempts, 2u);
}

TEST(PollShape, FirstAttemptAtOnceAndAHitReturnsWithoutPause) {
  ScriptedPoll poll;
  poll.answers = {812};
  EXPECT_EQ(poll.run(30s), Pid{812});
  EXPECT_EQ(poll.steps, (Steps{"clock", "clock", "attempt"}));
}

TEST(PollShape, EveryMissEndsWithAFullPause) {
  ScriptedPoll poll;
  poll.answers = {std::nullopt, std::nullopt, 812};
  EXPECT_EQ(poll.run(30s), Pid{812});
  EXPECT_EQ(poll.steps, (Steps{"clock", "clock", "attempt", "pause 50", "clock", "attempt", "pause 50", "clock",
                               "attempt"}));
}

TEST(PollShape, DeadlineIsTestedOnlyAtTheStartOfAPass) {
  // The one attempt starts before the deadline and ends well after it.
  ScriptedPoll poll;
  poll.attempt_takes = 5s;
  poll.answers = {812};
  EXPECT_EQ(poll.run(1s), Pid{812});

  // A pass that misses sleeps its whole pause although the deadline passes in
  // it, and the wait ends at the next test with its last look, unpaused.
  ScriptedPoll late;
  late.answers = {};
  const Clock::time_point start = late.now;
  EXPECT_EQ(late.run(120ms), std::nullopt);
  EXPECT_EQ(late.attempts, 4u);  // at 0, 50 and 100 ms, and the last look at 150 ms
  EXPECT_EQ(late.now - start, 150ms);
}

TEST(PollShape, ReadingEqualToTheDeadlineEndsTheWait) {
  ScriptedPoll poll;
  const Clock::time_point start = poll.now;
  EXPECT_EQ(poll.run(100ms), std::nullopt);
  EXPECT_EQ(poll.attempts, 3u);  // at 0 and 50 ms; 100 ms is not earlier than the deadline: the last look
  EXPECT_EQ(poll.now - start, 100ms);
}

TEST(PollShape, ThirtySecondsOfInstantMissesMakeSixHundredAttempts) {
  ScriptedPoll poll;
  EXPECT_EQ(poll.run(30s), std::nullopt);
  EXPECT_EQ(poll.attempts, 601u);  // and the last look
}

TEST(PollShape, TimeoutBeyondTheClockStillAttempts) {
  ScriptedPoll poll;
  poll.answers = {812};
  EXPECT_EQ(poll.run(std::chrono::milliseconds::max()), Pid{812});
}

// --- the real waits --------------------------------------------------------------

constexpr auto generous = 30s;  // never reached when the test passes

TEST(WaitForBrainPid, FileAlreadyThereIsReturned) {
  test_support::TempDir dir;
  const auto path = dir.write("brain.ready", R"({"pid": 4242})");
  EXPECT_EQ(harness::wait_for_brain_pid(path, generous), Pid{4242});
}

TEST(WaitForBrainPid, FileWrittenLaterIsFound) {
  test_support::TempDir dir;
  std::thread daemon([&] {
    std::this_thread::sleep_for(200ms);
    dir.replace("brain.ready", R"({"pid": 4242})");
  });
  EXPECT_EQ(harness::wait_for_brain_pid(dir.path() / "brain.ready", generous), Pid{4242});
  daemon.join();
}

TEST(WaitForBrainPid, NothingByTheDeadlineIsNothingAndNotBefore) {
  test_support::TempDir dir;
  const auto invalid = dir.write("invalid.ready", R"({"pid": -1})");
  for (const auto& path : {dir.path() / "brain.ready", invalid, dir.path()}) {
    const auto start = Clock::now();
    EXPECT_EQ(harness::wait_for_brain_pid(path, 300ms), std::nullopt) << path;
    EXPECT_GE(Clock::now() - start, 300ms) << path;
  }
}

TEST(WaitForBrainPid, ZeroTimeoutStillTakesTheLastLook) {
  test_support::TempDir dir;
  const auto path = dir.write("brain.ready", R"({"pid": 4242})");
  EXPECT_EQ(harness::wait_for_brain_pid(path, 0ms), Pid{4242});
  EXPECT_EQ(harness::wait_for_brain_pid(dir.path() / "missing.ready", 0ms), std::nullopt);
}

TEST(WaitForNewBrainPid, OldPidOrOneThatNarrowsToItIsNeverNew) {
  test_support::TempDir dir;
  constexpr Pid old_pid = 4242;
  const std::string narrows_to_old = "{\"pid\": " + std::to_string((std::uint64_t{1} << 32) + old_pid) + "}";
  for (const std::string& text : {std::string(R"({"pid": 4242})"), narrows_to_old}) {
    const auto path = dir.write("brain.ready", text);
    ASSERT_EQ(harness::read_ready_pid(path), old_pid) << text;
    const auto start = Clock::now();
    EXPECT_EQ(harness::wait_for_new_brain_pid(path, old_pid, 300ms), std::nullopt) << text;
    EXPECT_GE(Clock::now() - start, 300ms) << text;
  }
}

TEST(WaitForNewBrainPid, RespawnedPidIsFound) {
  test_support::TempDir dir;
  const auto path = dir.write("brain.ready", R"({"pid": 4242})");
  std::thread daemon([&] {
    std::this_thread::sleep_for(100ms);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);  // the brain is gone
    std::this_thread::sleep_for(100ms);
    dir.replace("brain.ready", R"({"pid": 0})");
  });
  EXPECT_EQ(harness::wait_for_new_brain_pid(path, 4242, generous), Pid{0});
  daemon.join();
}

}  // namespace
