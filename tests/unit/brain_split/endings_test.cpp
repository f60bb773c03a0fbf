// Every ending of a brain_split run that it can see leaves nothing behind:
// an interrupt to brain_split alone or to its whole process group, a closed
// standard output, and a failed check (after which the case leaves its real
// daemon running on purpose, and the daemon ends itself once the case has
// removed its home). In each, the run's streams reach their end within a few
// seconds (nothing that holds them lives on), the exit status is 101 (or the
// signal, for kill -KILL, whose clean-up is the guardian's), no
// process of the run's session is left and the private temporary directory
// is empty.
//
// brain_split drives the real kyr through a wrapper that only changes the
// answer to `daemon status`: "slow" holds the seed anchor case mid-run with
// its daemon up; "stopped" fails the case's first check.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_posix.hpp"
#include "support/eventually.hpp"
#include "support/proc_posix.hpp"
#include "support/reports.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test_support::json_events_among;
using test_support::test_outcomes;
using test_support::TestOutcome;

namespace {

constexpr auto mid_run_limit = 30s;
// "Within a few seconds": the clean-up itself takes milliseconds.
constexpr auto ending_limit = 10s;

constexpr const char* broker_case = "broker_survives_brain_kill_and_respawns_it";
constexpr const char* seed_case = "seed_anchor_survives_brain_cycle";
constexpr const char* interrupted_message = "interrupted before the case finished";

// brain_split in a session of its own (so it leads its process group, and
// everything it starts can be found by session), with its streams piped to us.
test_support::CapturedChild start_brain_split(std::vector<test_support::EnvChange> env) {
  return test_support::CapturedChild({BRAIN_SPLIT_WRAPPED, "--format", "json"},
                                     {.env = std::move(env), .new_session = true});
}

// Live processes of a session, from /proc: "<pid> <name>" each; zombies count as gone.
std::vector<std::string> session_processes(pid_t session) {
  std::vector<std::string> found;
  for (const pid_t pid : test_support::all_pids()) {
    const auto stat = test_support::proc_stat(pid);
    if (stat && stat->session == session && stat->state != 'Z' && stat->state != 'X') {
      found.push_back(std::to_string(pid) + " " + stat->name);
    }
  }
  return found;
}

// Processes that end as the run ends (a status probe, a brain a signal is
// on its way to) get a moment to go.
std::vector<std::string> leftover_processes(pid_t session) {
  std::vector<std::string> left;
  test_support::eventually([&] {
    left = session_processes(session);
    return left.empty();
  }, 3s, 20ms);
  return left;
}

std::vector<std::string> leftover_homes(const fs::path& tmp) {
  std::vector<std::string> homes;
  for (const auto& entry : fs::directory_iterator(tmp)) homes.push_back(entry.path().filename().string());
  return homes;
}

// The seed anchor case is mid-run: its daemon's brain is up and its status
// probe is held by the wrapper.
bool wait_until_mid_run(const fs::path& tmp, std::chrono::milliseconds limit) {
  return test_support::eventually([&] {
    for (const auto& home : fs::directory_iterator(tmp)) {
      std::error_code ignored;
      if (fs::exists(home.path() / "brain.ready", ignored) && fs::exists(home.path() / "status.waiting", ignored)) {
        return true;
      }
    }
    return false;
  }, limit, 10ms);
}

enum class Ending { sigterm_alone, sigint_group, sigquit_alone, killed, stdout_closed, failed_check };

struct Row {
  const char* label;
  Ending ending;
  const char* status_answer;  // KYR_WRAPPER_STATUS
  const char* seed_message;   // the seed case's message in the report; nullptr: no report to read
  int status = 101;
};

const Row rows[] = {
    {"SIGTERM to brain_split alone", Ending::sigterm_alone, "slow", interrupted_message},
    {"SIGINT to its process group", Ending::sigint_group, "slow", interrupted_message},
    {"SIGQUIT to brain_split alone", Ending::sigquit_alone, "slow", interrupted_message},
    // Nothing runs in brain_split any more: its guardian cleans up.
    {"kill -KILL of brain_split", Ending::killed, "slow", nullptr, 128 + SIGKILL},
    {"stdout closed after one line", Ending::stdout_closed, "slow", nullptr},
    {"a failed check", Ending::failed_check, "stopped", "seed anchor must answer once the daemon is up"},
};

TEST(Endings, EveryEndingLeavesNoProcessAndNoHomeDirectory) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    test_support::TempDir tmp("endings_test");
    test_support::CapturedChild run = start_brain_split({{"TMPDIR", tmp.path().string()},
                                                         {"KYR_WRAPPER_STATUS", row.status_answer},
                                                         {"BRAIN_SPLIT_TEST_THREADS", "2"}});

    if (row.ending == Ending::stdout_closed) {
      EXPECT_TRUE(run.read_until("\n", mid_run_limit)) << "no first line";
    }
    if (row.ending != Ending::failed_check) {
      EXPECT_TRUE(wait_until_mid_run(tmp.path(), mid_run_limit)) << "the seed case never got mid-run";
    }
    switch (row.ending) {
      case Ending::sigterm_alone: ::kill(run.pid(), SIGTERM); break;
      case Ending::sigint_group: ::kill(-run.pid(), SIGINT); break;
      case Ending::sigquit_alone: ::kill(run.pid(), SIGQUIT); break;
      case Ending::killed: ::kill(run.pid(), SIGKILL); break;
      case Ending::stdout_closed: run.close_stdout(); break;
      case Ending::failed_check: break;
    }

    const auto deadline = Clock::now() + ending_limit;
    EXPECT_TRUE(run.read_to_end(ending_limit)) << "the run's streams are still held open";
    const pid_t session = run.pid();
    const std::optional<int> status = run.wait_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    EXPECT_EQ(status, std::optional<int>(row.status)) << run.out() << run.err();

    EXPECT_EQ(leftover_homes(tmp.path()), std::vector<std::string>{});
    const std::vector<std::string> left = leftover_processes(session);
    EXPECT_EQ(left, std::vector<std::string>{});
    // Whatever a failed expectation left behind ends here, by pid (brain_split
    // itself, should it still run, when `run` goes).
    for (const std::string& process : left) ::kill(std::stoi(process), SIGKILL);

    if (row.ending == Ending::stdout_closed) {
      EXPECT_NE(run.err().find("cannot write the report to the standard output"), std::string::npos)
          << run.err();
      continue;
    }
    if (row.ending == Ending::killed) {
      EXPECT_EQ(run.err(), "") << "the guardian writes nothing but its own failures";
      continue;
    }
    // The daemons share stdout with the runner: their lines come between the events.
    std::map<std::string, TestOutcome> outcomes = test_outcomes(json_events_among(run.out()));
    ASSERT_TRUE(outcomes.contains(seed_case)) << run.out();
    EXPECT_EQ(outcomes[seed_case].event, "failed");
    EXPECT_EQ(outcomes[seed_case].message, row.seed_message) << outcomes[seed_case].output;
    // The broker case may have passed before the interrupt; if it was cut
    // short, it is reported as interrupted, whatever it fell over.
    ASSERT_TRUE(outcomes.contains(broker_case)) << run.out();
    const TestOutcome& broker = outcomes[broker_case];
    if (row.ending == Ending::failed_check) {
      EXPECT_EQ(broker.event, "ok") << broker.output;
    } else if (broker.event == "failed") {
      EXPECT_EQ(broker.message, interrupted_message) << broker.output;
    }
  }
}

}  // namespace

namespace {

// A daemon whose helper starts a chain (broker -> h1 -> h2 -> h3 -> h4), none
// with KYR_HOME: on a passing run every helper of the chain is ended, and
// each is reported as a leak of its case by pid, whatever its environment.
TEST(Endings, AHelperChainIsEndedWholeAndEachOfItReported) {
  test_support::TempDir tmp("endings_chain");
  test_support::TempDir log("endings_chain_log");
  test_support::CapturedChild run({BRAIN_SPLIT_FAKE, "--format", "json"},
                                  {.env = {{"TMPDIR", tmp.path().string()},
                                           {"KYR_FAKE_MODE", "chain"},
                                           {"KYR_FAKE_LOG", log.path().string()},
                                           {"BRAIN_SPLIT_TEST_THREADS", "2"}},
                                   .new_session = true});
  EXPECT_TRUE(run.read_to_end(mid_run_limit)) << "the run's streams are still held open";
  EXPECT_EQ(run.wait_for(ending_limit), std::optional<int>(0)) << run.out() << run.err();

  std::vector<pid_t> helpers;
  for (const auto& entry : fs::directory_iterator(log.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("chain.")) helpers.push_back(std::stoi(name.substr(6)));
  }
  EXPECT_EQ(helpers.size(), 8u) << "four helpers for each case's daemon";
  std::string leaked;
  for (const test_support::Json& event : json_events_among(run.out())) {
    if (event.contains("leaked")) leaked += event["leaked"].dump();
  }
  for (const pid_t helper : helpers) {
    EXPECT_NE(leaked.find("pid " + std::to_string(helper) + " "), std::string::npos)
        << "helper " << helper << " not reported: " << leaked;
    EXPECT_TRUE(test_support::is_gone(helper)) << helper;
    if (!test_support::is_gone(helper)) ::kill(helper, SIGKILL);
  }
  EXPECT_EQ(leftover_homes(tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(leftover_processes(run.pid()), std::vector<std::string>{});
}

}  // namespace
