// The runner end to end: the fixture program started as a real child process.

#include <fcntl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/child_posix.hpp"
#include "support/eventually.hpp"
#include "support/proc_posix.hpp"
#include "support/reports.hpp"
#include "support/temp_dir.hpp"

namespace runner_test {
namespace {

using namespace std::chrono_literals;
using test_support::BareOptions;
using test_support::events_of_test;
using test_support::Json;
using test_support::json_events;
using test_support::lines_of;

const std::string fixture = RUNNER_FIXTURE_PATH;

// The variables that steer the runner are not inherited: a test sets the ones it wants.
bool steers_the_runner(std::string_view entry) {
  for (std::string_view name : {"BRAIN_SPLIT_TEST_THREADS=", "NO_COLOR=", "CLICOLOR_FORCE=", "FORCE_COLOR=", "TERM=",
                                "GITHUB_ACTIONS=", "XML_OUTPUT_FILE=", "TESTBRIDGE_TEST_ONLY=", "TEST_", "GTEST_",
                                "RUNNER_FIXTURE_"}) {
    if (entry.starts_with(name)) return true;
  }
  return false;
}

struct ChildOptions {
  std::vector<std::pair<std::string, std::string>> env_set;
  std::optional<std::string> stdout_path;  // instead of the pipe
};

using ChildResult = test_support::Output;

// The program with its arguments (without the program), its stdout through a
// pipe or into a file.
test_support::CapturedChild start_child(const std::string& program, const std::vector<std::string>& args,
                                        const ChildOptions& options = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ChildOptions child{.withhold = steers_the_runner};
  for (const auto& [name, value] : options.env_set) child.env.emplace_back(name, value);
  common::UniqueFd file;
  if (options.stdout_path) {
    file.reset(::open(options.stdout_path->c_str(), O_WRONLY | O_CLOEXEC));
    if (!file) throw std::runtime_error("open " + *options.stdout_path + ": " + std::strerror(errno));
    child.out = file.get();
  }
  return test_support::CapturedChild(argv, child);
}

// Runs the program to its end (generous time limit: machines are busy).
ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const ChildOptions& options = {}) {
  return start_child(program, args, options).finish(120s);
}

// The fixture started with fork and exec, for a start that posix_spawn cannot arrange.
test_support::BareChild bare_fixture(const std::vector<std::string>& args, BareOptions options) {
  std::vector<std::string> argv{fixture};
  argv.insert(argv.end(), args.begin(), args.end());
  options.withhold = steers_the_runner;
  return test_support::BareChild(argv, options);
}

std::size_t fixture_case_count() {
  static const std::size_t count = lines_of(run_child(fixture, {"--list", "--format", "terse"}).out).size();
  return count;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of the test's for a child's stdout or stderr.
common::UniqueFd create_output(const std::filesystem::path& path) {
  return common::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

std::string summary(std::size_t passed, std::size_t failed, std::size_t ignored) {
  std::size_t filtered = fixture_case_count() - passed - failed - ignored;
  return std::string(failed == 0 ? "test result: ok. " : "test result: FAILED. ") + std::to_string(passed) +
         " passed; " + std::to_string(failed) + " failed; " + std::to_string(ignored) + " ignored; " +
         std::to_string(filtered) + " filtered out; finished in ";
}

TEST(Fixture, ExitStatusIsZeroOnlyWhenEveryCaseThatRanPassed) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string in_stdout;
  };
  const std::vector<Row> table = {
      {{"--exact", "pass_quietly", "pass_with_output"}, 0, summary(2, 0, 0)},
      {{"--exact", "pass_quietly", "ignored_case"}, 0, summary(1, 0, 1)},
      {{"--exact", "pass_quietly", "fail_check"}, 101, summary(1, 1, 0)},
      {{"--exact", "return_failure"}, 101, summary(0, 1, 0)},
      {{"--exact", "throw_exception"}, 101, summary(0, 1, 0)},
      // An expected failure passes; a compile-only case is not run.
      {{"--exact", "should_fail_and_does", "compile_only_case"}, 0, summary(2, 0, 0)},
      // A leak alone fails nothing; the closing report names it.
      {{"--exact", "report_leaks"}, 0, "\nleaks:\n    report_leaks: pid 4242 (sleep 600)\n"},
      {{"no_case_is_called_this"}, 0, summary(0, 0, 0)},
      {{"--list"}, 0, "pass_quietly: test\n"},
      {{"--help"}, 0, "Usage: runner_fixture [OPTIONS] [FILTER...]"},
  };
  for (const Row& row : table) {
    ChildResult result = run_child(fixture, row.args);
    EXPECT_EQ(result.status, row.status) << ::testing::PrintToString(row.args) << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find(row.in_stdout), std::string::npos) << result.out;
  }
}

// Refused settings: a message on stderr, and nothing runs or is reported.
TEST(Fixture, RefusedSettingsEndTheProcessBeforeAnyCase) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  };
  const std::vector<Row> table = {
      {{"--format", "xml", "fail_check"}, {}, "error: invalid value 'xml' for '--format'"},
      {{"--frobnicate", "fail_check"}, {}, "error: unknown option '--frobnicate'"},
      {{"-j", "0", "fail_check"}, {}, "error: invalid value '0' for '-j'"},
      {{"fail_check"}, {{"BRAIN_SPLIT_TEST_THREADS", "0"}}, "error: invalid value '0' for BRAIN_SPLIT_TEST_THREADS"},
      {{"fail_check"}, {{"BRAIN_SPLIT_TEST_THREADS", "many"}}, "error: invalid value 'many' for BRAIN_SPLIT_TEST_THREADS"},
      {{"--logfile", "/nonexistent/report.txt", "fail_check"}, {},
       "error: cannot open the report file: open /nonexistent/report.txt: No such file or directory"},
      {{"--junit", "/nonexistent/report.xml", "fail_check"}, {},
       "error: cannot open the report file: open /nonexistent/report.xml: No such file or directory"},
      {{"--list", "--logfile", "/nonexistent/list.txt"}, {}, "error: cannot open the report file: "},
  };
  for (const Row& row : table) {
    ChildResult result = run_child(fixture, row.args, ChildOptions{row.env, std::nullopt});
    EXPECT_EQ(result.status, 101) << result.err;
    EXPECT_TRUE(result.err.starts_with(row.message)) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.find("failure in"), std::string::npos) << result.err;
  }
}

// A system the cases cannot run on refuses the run before any case starts;
// a listing and the help need nothing of it.
TEST(Fixture, AMissingSystemRefusesTheRunButNotTheListing) {
  const ChildOptions missing{{{"RUNNER_FIXTURE_SYSTEM_MISSING", "Linux 5.4 or later is needed"}}, std::nullopt};
  ChildResult refused = run_child(fixture, {"--exact", "pass_quietly"}, missing);
  EXPECT_EQ(refused.status, 101);
  EXPECT_EQ(refused.err, "error: Linux 5.4 or later is needed\n");
  EXPECT_EQ(refused.out, "");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--list"}, {"--help"}}) {
    ChildResult result = run_child(fixture, args, missing);
    EXPECT_EQ(result.status, 0) << ::testing::PrintToString(args) << result.err;
  }
}

// A report that cannot be written is a failure, even when every case passed.
TEST(Fixture, UnwritableReportExitsWith101) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--exact", "pass_quietly"}, {"--list"}, {"--help"}, {"--format", "junit", "pass_quietly"}}) {
    ChildResult result = run_child(fixture, args, ChildOptions{{}, "/dev/full"});
    EXPECT_EQ(result.status, 101) << ::testing::PrintToString(args);
    EXPECT_NE(result.err.find("error: cannot write the report"), std::string::npos) << result.err;
  }
}

// meet_a and meet_b only pass when they run at the same time; each prints
// 200 lines while the other does, and meet_b then fails.
TEST(Fixture, ConcurrentCasesKeepTheirOutputApartAndTheirOutcomes) {
  ChildResult result =
      run_child(fixture, {"--exact", "meet_a", "meet_b", "-j", "2", "--format", "json", "--show-output"});
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.err, "");
  std::vector<Json> events = json_events(result.out);

  for (std::string name : {"meet_a", "meet_b"}) {
    std::vector<Json> own = events_of_test(events, name);
    ASSERT_EQ(own.size(), 2u) << name;
    std::vector<std::string> lines = lines_of(own[1]["stdout"].get<std::string>());
    ASSERT_GE(lines.size(), 200u) << name;
    for (int i = 0; i < 200; ++i) EXPECT_EQ(lines[i], name + " line " + std::to_string(i));
    if (name == "meet_a") {
      EXPECT_EQ(own[1]["event"], "ok");
      EXPECT_EQ(lines.size(), 200u);
    } else {
      EXPECT_EQ(own[1]["event"], "failed");
      EXPECT_EQ(own[1]["message"], "meet_b fails on purpose");
      EXPECT_TRUE(lines[200].starts_with("tests/fixtures/runner/runner_fixture.cpp:")) << lines[200];
      EXPECT_TRUE(lines[200].ends_with(": failure in meet_b")) << lines[200];
    }
  }
  EXPECT_EQ(events.back()["event"], "failed");
  EXPECT_EQ(events.back()["passed"], 1);
  EXPECT_EQ(events.back()["failed"], 1);
}

// Without capture the two cases write at once, to both streams, a piece at a
// time: each line still reaches the console whole.
TEST(Fixture, WithoutCaptureEveryLineArrivesWhole) {
  ChildResult result = run_child(fixture, {"--exact", "meet_a", "meet_b", "-j", "2", "--nocapture"});
  EXPECT_EQ(result.status, 101);
  const std::regex case_line(R"(meet_[ab] line [0-9]+)");
  const std::regex runner_line(R"(running 2 tests|test meet_[ab] \.\.\. (ok|FAILED) \([0-9]+ ms\)|)"
                               R"(failures:|    meet_b|test result: .*)");
  std::map<std::string, int> seen;
  for (const auto& [text, own_lines] : {std::pair{result.out, runner_line}, std::pair{result.err, std::regex("")}}) {
    for (const std::string& line : lines_of(text)) {
      if (line.empty()) continue;
      if (std::regex_match(line, case_line)) {
        ++seen[line.substr(0, 6)];
      } else if (!line.starts_with("tests/fixtures/runner/runner_fixture.cpp:") && line != "meet_b fails on purpose") {
        EXPECT_TRUE(std::regex_match(line, own_lines)) << "torn line: '" << line << "'";
      }
    }
  }
  EXPECT_EQ(seen["meet_a"], 200);
  EXPECT_EQ(seen["meet_b"], 200);
}

// With one worker a case runs to its end before the next starts; the
// environment's count applies unless the command line gives one.
TEST(Fixture, WorkerCountDecidesWhatRunsAtOnce) {
  std::vector<std::string> sequential_lines = {"begin order_first", "end order_first", "begin order_second",
                                               "end order_second"};
  struct Row {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  };
  for (const Row& row : std::vector<Row>{{{"-j", "1"}, {}}, {{}, {{"BRAIN_SPLIT_TEST_THREADS", "1"}}}}) {
    std::vector<std::string> args = {"--exact", "order_first", "order_second", "--nocapture"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    ChildResult result = run_child(fixture, args, ChildOptions{row.env, std::nullopt});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> order;
    for (const std::string& line : lines_of(result.out)) {
      if (line.starts_with("begin ") || line.starts_with("end ")) order.push_back(line);
    }
    EXPECT_EQ(order, sequential_lines) << result.out;
  }

  // The partners wait for each other: both ending well proves they overlapped.
  ChildResult together = run_child(fixture, {"--exact", "meet_a", "meet_b", "-j", "2", "--format", "json"},
                                   ChildOptions{{{"BRAIN_SPLIT_TEST_THREADS", "1"}}, std::nullopt});
  std::vector<Json> events = json_events(together.out);
  EXPECT_EQ(events_of_test(events, "meet_a").back()["event"], "ok");
  EXPECT_EQ(events_of_test(events, "meet_b").back()["message"], "meet_b fails on purpose");
}

TEST(Fixture, NoticeOnceForALongCaseWhichStillEndsWell) {
  ChildResult result = run_child(fixture, {"--exact", "slow_case", "pass_quietly", "-j", "2", "--format", "json"},
                                 ChildOptions{{{"RUNNER_FIXTURE_NOTICE_MS", "200"}}, std::nullopt});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<Json> slow = events_of_test(json_events(result.out), "slow_case");
  ASSERT_EQ(slow.size(), 3u) << result.out;
  EXPECT_EQ(slow[0]["event"], "started");
  EXPECT_EQ(slow[1], Json::parse(R"({"type":"test","event":"timeout","name":"slow_case","threshold":0.2})"));
  EXPECT_EQ(slow[2]["event"], "ok");

  ChildResult pretty = run_child(fixture, {"--exact", "slow_case"},
                                 ChildOptions{{{"RUNNER_FIXTURE_NOTICE_MS", "200"}}, std::nullopt});
  // Alone, the case's line opens at its start; the notice ends it, the outcome comes whole.
  EXPECT_NE(pretty.out.find("running 1 test\ntest slow_case ... \n"
                            "test slow_case has been running for over 200 milliseconds\ntest slow_case ... ok ("),
            std::string::npos)
      << pretty.out;
}

// Where a case runs: its own thread, or the runner's when no thread can be had.
TEST(Fixture, ThreadRefusalsFallBackOrEndTheRun) {
  struct Row {
    std::string threads;
    int status;
    std::string in_stdout;
    std::string in_stderr;
  };
  const std::vector<Row> table = {
      {"", 0, "on the runner's thread: no", ""},
      {"would_block", 0, "on the runner's thread: yes", ""},
      {"refuse", 101, "", "error: cannot start a thread for test report_thread: thread creation: refused"},
  };
  for (const Row& row : table) {
    ChildOptions options;
    if (!row.threads.empty()) options.env_set = {{"RUNNER_FIXTURE_THREADS", row.threads}};
    ChildResult result = run_child(fixture, {"--exact", "report_thread", "--show-output"}, options);
    EXPECT_EQ(result.status, row.status) << row.threads << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find(row.in_stdout), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(row.in_stderr), std::string::npos) << result.err;
  }
}

TEST(Fixture, ThreadsStartedByACaseWriteIntoItsCapture) {
  ChildResult result = run_child(fixture, {"--exact", "print_from_thread", "--format", "json", "--show-output"});
  EXPECT_EQ(result.status, 0);
  std::vector<Json> own = events_of_test(json_events(result.out), "print_from_thread");
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[1]["stdout"], "from a started thread\n");
}

// Without capture the leak lines reach stderr as they are reported; the
// reports hold the leaks all the same.
TEST(Fixture, LeaksAreReportedWithCaptureOffToo) {
  ChildResult result = run_child(fixture, {"--exact", "report_leaks", "--nocapture", "--format", "json"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "leaked: pid 4242 (sleep 600)\nleaked: pid 4243 (kyr daemon run)\n");
  // The case's own line comes between the events.
  std::vector<Json> events;
  for (const std::string& line : lines_of(result.out)) {
    if (line != "before the leaks") events.push_back(Json::parse(line));
  }
  std::vector<Json> own = events_of_test(events, "report_leaks");
  ASSERT_EQ(own.size(), 2u) << result.out;
  EXPECT_EQ(own[1]["leaked"], Json({"pid 4242 (sleep 600)", "pid 4243 (kyr daemon run)"}));
}

// An interrupt ends the run at once with the report written, every
// unfinished case failed, whether it was running or still waiting, and the
// clean-up done. Every request to end that a person or a tool sends counts.
TEST(Fixture, InterruptedRunStillReports) {
  struct Row {
    int signal;
    std::vector<std::string> args;
    std::vector<std::string> expected;  // in stdout, in this order
  };
  const std::vector<std::string> pretty = {
      "test hang_until_interrupted ... FAILED", "test pass_quietly ... FAILED",
      "note: the run was interrupted before this case finished",
      "note: the run was interrupted before this case started", summary(0, 2, 0), "the run was interrupted"};
  std::vector<Row> table;
  for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
    table.push_back({signal, {"-j", "1"}, pretty});
  }
  table.push_back(
      {SIGTERM,
       {"-j", "2", "--format", "junit"},
       // pass_quietly runs beside the hanging case and may or may not have
       // finished when the signal comes: only the hanging case's fate is sure.
       {"<testsuites name=\"runner_fixture\" tests=\"2\"",
        "<testcase classname=\"runner_fixture\" name=\"hang_until_interrupted\"",
        "<failure message=\"interrupted before the case finished\">",
        // What it reported leaked before it was cut short.
        "<system-err>leaked: pid 4244 (sleep 600)\n</system-err>",
        "<testcase classname=\"runner_fixture\" name=\"pass_quietly\"", "</testsuites>\n"}});
  for (const Row& row : table) {
    SCOPED_TRACE(strsignal(row.signal));
    std::vector<std::string> args = {"--include-ignored", "--exact", "hang_until_interrupted", "pass_quietly",
                                     "--nocapture"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    test_support::CapturedChild child = start_child(fixture, args);
    ASSERT_TRUE(child.read_until("hanging\n", 60s));
    child.signal(row.signal);
    ChildResult result = child.finish(60s);
    EXPECT_EQ(result.status, 101) << result.out << result.err;
    EXPECT_NE(result.err.find("clean-up hook ran\n"), std::string::npos) << result.err;
    std::size_t at = 0;
    for (const std::string& part : row.expected) {
      at = result.out.find(part, at);
      ASSERT_NE(at, std::string::npos) << "missing '" << part << "' in\n" << result.out;
    }
  }
}

// The watch is in place before a report file is opened: a run interrupted
// while it waits to open one (a FIFO without a reader) is cleaned up and
// still writes the report. Without the watch the signal would end it there,
// the file never written.
TEST(Fixture, InterruptWhileAReportFileOpensStillWritesIt) {
  const test_support::TempDir dir("runner_fixture_fifo");
  const std::filesystem::path fifo = dir.path() / "junit.xml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  test_support::CapturedChild child =
      start_child(fixture, {"--exact", "pass_quietly", "fail_check", "--junit", fifo.string()});
  ASSERT_TRUE(test_support::eventually([&] { return test_support::blocks_signal(child.pid(), SIGINT); }, 60s))
      << "no interrupt watch before the report file";
  child.signal(SIGINT);
  std::string junit = read_file(fifo);
  ChildResult result = child.finish(60s);
  EXPECT_EQ(result.status, 101) << result.out << result.err;
  EXPECT_NE(result.err.find("clean-up hook ran\n"), std::string::npos) << result.err;
  EXPECT_TRUE(junit.starts_with("<?xml")) << junit;
  EXPECT_TRUE(junit.ends_with("</testsuites>\n")) << junit;
  // The watch hands the signal on while the cases may be starting: they are
  // cut short or never started, or one quick enough has passed.
  EXPECT_NE(junit.find("<failure message=\"interrupted before the case "), std::string::npos) << junit;
  EXPECT_TRUE(result.out.ends_with("the run was interrupted\n\n")) << result.out;
}

// A FIFO that nobody ever reads: the interrupt still ends the run, once a
// reader has had its moment, with the reason; the open never holds it.
TEST(Fixture, InterruptEndsTheWaitForAReaderThatNeverComes) {
  const test_support::TempDir dir("runner_fixture_fifo");
  const std::filesystem::path fifo = dir.path() / "run.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  test_support::CapturedChild child =
      start_child(fixture, {"--exact", "pass_quietly", "--format", "json", "--logfile", fifo.string()});
  ASSERT_TRUE(test_support::eventually([&] { return test_support::blocks_signal(child.pid(), SIGINT); }, 60s))
      << "no interrupt watch before the report file";
  child.signal(SIGINT);
  ChildResult result = child.finish(60s);
  EXPECT_EQ(result.status, 101) << result.out << result.err;
  EXPECT_NE(result.err.find("interrupted while waiting for a reader of the FIFO"), std::string::npos) << result.err;
}

// Closed standard descriptors become the null device before anything is
// opened: a report file never takes the number of stdout, where the console's
// report would go into it.
TEST(Fixture, ReportFilesHoldOnlyTheirReportWhateverStreamIsClosed) {
  for (const std::vector<int>& closed : std::vector<std::vector<int>>{{1}, {1, 2}, {0, 1, 2}}) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    const test_support::TempDir dir("runner_fixture_closed");
    const std::filesystem::path log = dir.path() / "log.jsonl";
    const std::filesystem::path junit = dir.path() / "junit.xml";
    auto child = bare_fixture({"--exact", "pass_quietly", "fail_check", "--format", "json", "--logfile", log.string(),
                               "--junit", junit.string()},
                              {.closed = closed});
    EXPECT_EQ(child.wait_for(120s), 101);
    std::vector<Json> events = json_events(read_file(log));  // fails the test on anything but JSON lines
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events.back()["event"], "failed");
    const std::string document = read_file(junit);
    EXPECT_TRUE(document.starts_with("<?xml")) << document;
    EXPECT_TRUE(document.ends_with("</testsuites>\n")) << document;
    EXPECT_EQ(document.find("test result"), std::string::npos) << document;
  }
}

// With stdout and stderr closed, the failure report written without capture
// goes nowhere: it must not reach the pipe that tells the interrupt watch to
// quit, which would leave the run deaf to Ctrl-C.
TEST(Fixture, ClosedStandardStreamsLeaveTheInterruptWatchListening) {
  auto child = bare_fixture(
      {"--include-ignored", "--exact", "fail_check", "hang_until_interrupted", "-j", "1", "--nocapture"},
      {.closed = {1, 2}});
  // One case at a time: the hanging case runs once the failure is reported.
  ASSERT_TRUE(test_support::eventually([&] { return test_support::has_thread_named(child.pid(), "hang_until_inte"); },
                                       60s));
  child.signal(SIGINT);
  // A deaf run would still notice the pending signal, but only at its next
  // wake-up: the 60-second notice of the hanging case.
  EXPECT_EQ(child.wait_for(30s), 101) << "the run did not end on SIGINT";
}

// ThreadSanitizer starts a thread of its own in every program it is built
// into (this test and the fixture alike), which counts against a process limit.
bool has_runtime_thread() { return ::dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr; }

// Whether a user with none of our rights can start `program`: every
// directory on its path searchable by others, and the program theirs to run.
bool others_can_run(const std::filesystem::path& program) {
  std::filesystem::path at = std::filesystem::absolute(program);
  struct stat info {};
  if (::stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
  for (;;) {
    at = at.parent_path();
    if (::stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    if (at == at.parent_path()) return true;
  }
}

// A thread that cannot be had, for real: a process limit of one (the runner's
// own thread) leaves none for the interrupt watch, which ends the run after
// the clean-up; a limit of two gives the watch its thread, and the case then
// runs on the runner's own.
TEST(Fixture, AProcessLimitEndsTheRunWithAMessageNotAnAbort) {
  struct Row {
    rlim_t limit;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> in_stdout;
    std::vector<std::string> in_stderr;
  };
  const std::vector<Row> table = {
      {1,
       {"--exact", "pass_quietly"},
       101,
       {},
       {"error: cannot watch for interrupts: pthread_create: Resource temporarily unavailable (os error 11)\n",
        "clean-up hook ran\n"}},
      {2, {"--exact", "report_thread", "--show-output"}, 0, {"on the runner's thread: yes", summary(1, 0, 0)}, {}},
  };
  // Root has no process limit: the fixture runs as nobody, which must be able to reach it.
  if (::geteuid() == 0 && !others_can_run(fixture)) {
    GTEST_SKIP() << "nobody cannot reach " << fixture << " (a directory on its path is closed to others)";
  }
  for (const Row& row : table) {
    SCOPED_TRACE(row.limit);
    if (row.limit > 1 && (::geteuid() != 0 || has_runtime_thread())) {
      // Another user's count is unknown, and a sanitizer's own thread takes
      // a place: only a limit of one is sure to bind.
      continue;
    }
    const test_support::TempDir dir("runner_fixture_nproc");
    common::UniqueFd out = create_output(dir.path() / "out");
    common::UniqueFd err = create_output(dir.path() / "err");
    auto child = bare_fixture(row.args, {.out = out.get(), .err = err.get(), .process_limit = row.limit});
    EXPECT_EQ(child.wait_for(120s), row.status);
    const std::string out_text = read_file(dir.path() / "out");
    const std::string err_text = read_file(dir.path() / "err");
    for (const std::string& part : row.in_stdout) EXPECT_NE(out_text.find(part), std::string::npos) << out_text;
    for (const std::string& part : row.in_stderr) EXPECT_NE(err_text.find(part), std::string::npos) << err_text;
    EXPECT_EQ(err_text.find("terminate"), std::string::npos) << err_text;
  }
}

// --logfile and --junit may not name one file, however it is spelled; the
// refusal comes before any case and leaves an existing file as it was.
TEST(Fixture, LogfileAndJunitMustBeTwoFiles) {
  const test_support::TempDir dir("runner_fixture_same");
  const std::filesystem::path existing = dir.write("existing.xml", "an earlier report\n");
  std::filesystem::create_symlink(existing, dir.path() / "link.xml");
  std::filesystem::create_symlink(dir.path() / "not_yet.xml", dir.path() / "dangling.xml");
  std::filesystem::create_hard_link(existing, dir.path() / "hard.xml");
  const std::string d = dir.path().string();
  struct Row {
    std::string log;
    std::string junit;
    bool refused;
  };
  const std::vector<Row> table = {
      {d + "/existing.xml", d + "/existing.xml", true},
      {d + "/existing.xml", d + "/./link.xml", true},
      {d + "/hard.xml", d + "/existing.xml", true},
      // Not there before the run: the same new file by two spellings, or a link that leads to it.
      {d + "/new.xml", d + "/../" + dir.path().filename().string() + "/new.xml", true},
      {d + "/dangling.xml", d + "/not_yet.xml", true},
      {d + "/log.txt", d + "/existing.xml", false},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.log + " " + row.junit);
    ChildResult result = run_child(fixture, {"--exact", "pass_quietly", "--logfile", row.log, "--junit", row.junit});
    if (row.refused) {
      EXPECT_EQ(result.status, 101);
      EXPECT_EQ(result.err, "error: '--logfile " + row.log + "' and '--junit " + row.junit + "' name the same file\n");
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(read_file(existing), "an earlier report\n");
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(read_file(row.junit).starts_with("<?xml"));
      EXPECT_TRUE(read_file(row.log).starts_with("running 1 test\n"));
    }
  }
}

TEST(Fixture, ListingsGiveNamesAndSpansForTools) {
  ChildResult terse = run_child(fixture, {"--list", "--format", "terse", "order"});
  EXPECT_EQ(terse.status, 0);
  EXPECT_EQ(terse.out, "order_first: test\norder_second: test\n");

  ChildResult json = run_child(fixture, {"--list", "--format", "json"});
  EXPECT_EQ(json.status, 0);
  std::vector<Json> events = json_events(json.out);
  ASSERT_EQ(events.size(), fixture_case_count() + 2);
  EXPECT_EQ(events.front(), Json::parse(R"({"type":"suite","event":"discovery"})"));
  EXPECT_EQ(events.back(), (Json{{"type", "suite"}, {"event", "completed"}, {"tests", fixture_case_count()},
                                 {"benchmarks", 0}, {"total", fixture_case_count()}, {"ignored", 2},
                                 {"filtered_out", 0}}));
  // Each span must point at the case's name in its source file.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    const Json& e = events[i];
    std::string name = e["name"];
    EXPECT_EQ(e["type"], "test");
    EXPECT_EQ(e["event"], "discovered");
    EXPECT_EQ(e["kind"], "integration");
    EXPECT_EQ(e["ignore"], name == "ignored_case" || name == "hang_until_interrupted") << name;
    if (!e["ignore"].get<bool>()) {
      EXPECT_EQ(e["ignore_message"], "") << name;
    }
    std::ifstream source(std::filesystem::path(RUNNER_SOURCE_ROOT) / e["source_path"].get<std::string>());
    std::string line;
    for (std::uint64_t n = 0; n < e["start_line"].get<std::uint64_t>(); ++n) std::getline(source, line);
    ASSERT_EQ(e["start_line"], e["end_line"]) << name;
    std::uint64_t column = e["start_col"];
    EXPECT_EQ(line.substr(column - 1, e["end_col"].get<std::uint64_t>() - column), name) << line;
  }
  EXPECT_EQ(events_of_test(events, "ignored_case").front()["ignore_message"], "not today");
}

// The reports compared with approved copies, times normalised. To approve a
// change, run with RUNNER_APPROVE=1 and review the diff of the approved files.
TEST(Fixture, ReportsMatchApprovedCopies) {
  const std::vector<std::string> cases = {
      "pass_quietly", "pass_with_output", "fail_check", "fail_check_ne", "fail_require", "fail_require_plain",
      "return_failure", "throw_exception", "ignored_case", "should_fail_and_does", "compile_only_case",
      "report_leaks"};
  // A report file (--logfile, --junit) holds what stdout would in that
  // format, while the console gets the pretty report.
  const test_support::TempDir reports("runner_fixture_report");
  const std::string report_file = (reports.path() / "report").string();
  struct Row {
    std::string file;
    std::vector<std::string> args;
    bool from_report_file;
  };
  const std::vector<Row> table = {
      {"pretty.txt", {"--show-output"}, false},
      {"terse.txt", {"--format", "terse"}, false},
      {"json.jsonl", {"--format", "json"}, false},
      {"json.jsonl", {"--format", "json", "--logfile", report_file}, true},
      {"junit.xml", {"--format", "junit", "--show-output"}, false},
      {"junit.xml", {"--show-output", "--junit", report_file}, true},
  };
  const std::vector<std::pair<std::regex, std::string>> times = {
      {std::regex(R"(finished in [0-9]+\.[0-9]+s)"), "finished in T.TTs"},
      {std::regex(R"( \([0-9]+ ms\))"), " (T ms)"},
      {std::regex(R"("exec_time":[-+.e0-9]+)"), R"("exec_time":T)"},
      {std::regex(R"(time="[0-9]+\.[0-9]+")"), R"(time="T")"},
  };
  for (const Row& row : table) {
    std::vector<std::string> args = {"--exact", "-j", "1"};
    args.insert(args.end(), cases.begin(), cases.end());
    args.insert(args.end(), row.args.begin(), row.args.end());
    ChildResult result = run_child(fixture, args);
    EXPECT_EQ(result.status, 101);
    std::string received = result.out;
    if (row.from_report_file) {
      EXPECT_TRUE(result.out.starts_with("running 12 tests\ntest compile_only_case ... ok (")) << result.out;
      std::ifstream in(report_file, std::ios::binary);
      received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      std::filesystem::remove(report_file);
    }
    for (const auto& [pattern, replacement] : times) received = std::regex_replace(received, pattern, replacement);

    std::filesystem::path approved = std::filesystem::path(RUNNER_APPROVED_DIR) / row.file;
    if (std::getenv("RUNNER_APPROVE") != nullptr && !row.from_report_file) {
      std::ofstream(approved, std::ios::binary) << received;
    }
    std::ifstream in(approved, std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(received, expected) << "differs from " << approved;
  }
}


using Env = std::vector<std::pair<std::string, std::string>>;

// The flags that tools written for libtest pass.
TEST(Fixture, LibtestFlagsAreAccepted) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out_starts;
  };
  const std::vector<Row> table = {
      {{"-q"}, 0, "running 1 test\n.\n"},
      {{"--quiet"}, 0, "running 1 test\n.\n"},
      // --format names the report, whatever --quiet says.
      {{"-q", "--format", "json"}, 0, "{\"type\":\"suite\",\"event\":\"started\""},
      {{"-Z", "unstable-options", "--format", "json"}, 0, "{\"type\":\"suite\",\"event\":\"started\""},
      {{"-Zunstable-options", "-Z", "unstable-options"}, 0, "running 1 test\ntest pass_quietly ... ok"},
      {{"--report-time"}, 0, "running 1 test\ntest pass_quietly ... ok ("},
      {{"-Z", "frobnicate"}, 101, ""},
  };
  for (const Row& row : table) {
    std::vector<std::string> args = {"--exact", "pass_quietly"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    ChildResult result = run_child(fixture, args);
    EXPECT_EQ(result.status, row.status) << ::testing::PrintToString(row.args) << result.err;
    EXPECT_TRUE(result.out.starts_with(row.out_starts)) << ::testing::PrintToString(row.args) << "\n" << result.out;
  }
  EXPECT_NE(run_child(fixture, {"--help"}).out.find("  -q, --quiet "), std::string::npos);
}

// Bazel's side of a test: shards that split the cases, the status file,
// the JUnit document where it asks, its filter, and the file that an
// orderly end removes.
TEST(Fixture, BazelShardsRunEachCaseOnceAndWriteTheirDocuments) {
  // In the list's order, which the shards split.
  const std::vector<std::string> cases = {"fail_check", "pass_quietly", "pass_with_output", "print_unicode",
                                          "return_failure"};
  for (std::string prefix : {"TEST_", "GTEST_"}) {
    SCOPED_TRACE(prefix);
    const test_support::TempDir dir("runner_fixture_bazel");
    std::map<std::string, int> runs;
    for (int shard = 0; shard < 2; ++shard) {
      const std::string xml = (dir.path() / ("shard" + std::to_string(shard) + ".xml")).string();
      const std::string status = (dir.path() / ("status" + std::to_string(shard))).string();
      const std::string premature = (dir.path() / ("premature" + std::to_string(shard))).string();
      std::vector<std::string> args = {"--exact", "--format", "json"};
      args.insert(args.end(), cases.begin(), cases.end());
      ChildResult result = run_child(fixture, args,
                                     ChildOptions{Env{{prefix + "TOTAL_SHARDS", "2"},
                                                      {prefix + "SHARD_INDEX", std::to_string(shard)},
                                                      {prefix + "SHARD_STATUS_FILE", status},
                                                      {"XML_OUTPUT_FILE", xml},
                                                      {"TEST_PREMATURE_EXIT_FILE", premature}},
                                                  std::nullopt});
      // fail_check and return_failure are both on the first.
      EXPECT_EQ(result.status, shard == 0 ? 101 : 0) << result.err;
      EXPECT_TRUE(std::filesystem::exists(status));
      EXPECT_FALSE(std::filesystem::exists(premature));
      std::map<std::string, test_support::TestOutcome> outcomes = test_support::test_outcomes(json_events(result.out));
      test_support::XmlElement document = test_support::read_junit(xml);
      std::map<std::string, const test_support::XmlElement*> in_xml = test_support::junit_cases(document);
      EXPECT_EQ(outcomes.size(), in_xml.size());
      for (const auto& [name, outcome] : outcomes) {
        ++runs[name];
        EXPECT_TRUE(in_xml.contains(name)) << name;
        // The i-th case on shard i mod 2.
        std::size_t position = std::find(cases.begin(), cases.end(), name) - cases.begin();
        EXPECT_EQ(static_cast<int>(position % 2), shard) << name;
      }
    }
    for (const std::string& name : cases) EXPECT_EQ(runs[name], 1) << name;
  }
}

TEST(Fixture, BazelFilterAndBadShardsAreHeard) {
  ChildResult one = run_child(fixture, {"--format", "json"},
                              ChildOptions{Env{{"TESTBRIDGE_TEST_ONLY", "pass_quietly"}}, std::nullopt});
  EXPECT_EQ(one.status, 0) << one.err;
  std::map<std::string, test_support::TestOutcome> outcomes = test_support::test_outcomes(json_events(one.out));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes.begin()->first, "pass_quietly");

  const std::vector<std::pair<Env, std::string>> refused = {
      {{{"TEST_TOTAL_SHARDS", "2"}}, "error: TEST_TOTAL_SHARDS is set but TEST_SHARD_INDEX is not\n"},
      {{{"GTEST_SHARD_INDEX", "0"}}, "error: GTEST_SHARD_INDEX is set but GTEST_TOTAL_SHARDS is not\n"},
      {{{"TEST_TOTAL_SHARDS", "0"}, {"TEST_SHARD_INDEX", "0"}},
       "error: invalid value '0' for TEST_TOTAL_SHARDS: expected a positive integer\n"},
      {{{"TEST_TOTAL_SHARDS", "2"}, {"TEST_SHARD_INDEX", "2"}},
       "error: invalid value '2' for TEST_SHARD_INDEX: expected an integer below 2\n"},
      {{{"TEST_TOTAL_SHARDS", "2"}, {"TEST_SHARD_INDEX", "-1"}},
       "error: invalid value '-1' for TEST_SHARD_INDEX: expected an integer below 2\n"},
      {{{"TEST_SHARD_STATUS_FILE", "/nonexistent/status"}},
       "error: cannot create the shard status file: open /nonexistent/status: No such file or directory (os error 2)\n"},
  };
  for (const auto& [env, message] : refused) {
    ChildResult result = run_child(fixture, {"--exact", "pass_quietly"}, ChildOptions{env, std::nullopt});
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(result.out, "");
  }
}

// Under GitHub Actions every failure is an annotation at its place, and a
// leak a warning; beside a machine report on stdout they go to stderr.
TEST(Fixture, GithubActionsAnnotatesFailuresAndLeaks) {
  const Env github{{"GITHUB_ACTIONS", "true"}};
  ChildResult pretty =
      run_child(fixture, {"--exact", "fail_check", "fail_require_plain", "report_leaks", "pass_quietly", "-j", "1"},
                ChildOptions{github, std::nullopt});
  EXPECT_EQ(pretty.status, 101);
  std::vector<std::string> annotations;
  for (const std::string& line : lines_of(pretty.out)) {
    if (line.starts_with("::")) annotations.push_back(line);
  }
  const std::regex fail_check(
      R"(::error file=tests/fixtures/runner/runner_fixture\.cpp,line=[0-9]+,col=[0-9]+,title=fail_check::the sum is wrong)");
  const std::regex fail_require_plain(
      R"(::error file=tests/fixtures/runner/runner_fixture\.cpp,line=[0-9]+,col=[0-9]+,title=fail_require_plain::)"
      R"(required operation failed: mkdtemp: <odd & "quoted">.*)");
  ASSERT_EQ(annotations.size(), 4u) << pretty.out;
  EXPECT_TRUE(std::regex_match(annotations[0], fail_check)) << annotations[0];
  EXPECT_TRUE(std::regex_match(annotations[1], fail_require_plain)) << annotations[1];
  EXPECT_TRUE(annotations[2].starts_with("::warning file=tests/fixtures/runner/runner_fixture.cpp,line=")) << annotations[2];
  EXPECT_TRUE(annotations[2].ends_with(",title=report_leaks::leaked: pid 4242 (sleep 600)")) << annotations[2];
  EXPECT_TRUE(annotations[3].ends_with(",title=report_leaks::leaked: pid 4243 (kyr daemon run)")) << annotations[3];

  ChildResult json = run_child(fixture, {"--exact", "fail_check", "--format", "json"}, ChildOptions{github, std::nullopt});
  EXPECT_EQ(json.status, 101);
  json_events(json.out);  // JSON lines only
  EXPECT_TRUE(json.err.starts_with("::error file=tests/fixtures/runner/runner_fixture.cpp,line=")) << json.err;

  ChildResult outside = run_child(fixture, {"--exact", "fail_check"});
  EXPECT_EQ(outside.out.find("::error"), std::string::npos) << outside.out;
}

// A case's activity and its announcements: the note on the console at once
// and in the JSON stream, never in its captured output.
TEST(Fixture, AnnouncementsReachTheConsoleAndTheStream) {
  ChildResult pretty = run_child(fixture, {"--exact", "show_progress", "pass_quietly", "--show-output"});
  EXPECT_EQ(pretty.status, 0) << pretty.err;
  const std::size_t note = pretty.out.find("\nnote: show_progress: the partner is late\n");
  EXPECT_NE(note, std::string::npos) << pretty.out;
  EXPECT_LT(note, pretty.out.find("test show_progress ... ok")) << pretty.out;
  EXPECT_NE(pretty.out.find("---- show_progress output ----\ncaptured, not announced\n\n"), std::string::npos)
      << pretty.out;

  ChildResult json = run_child(fixture, {"--exact", "show_progress", "--format", "json", "--show-output"});
  std::vector<Json> own = events_of_test(json_events(json.out), "show_progress");
  ASSERT_EQ(own.size(), 3u) << json.out;
  EXPECT_EQ(own[1], Json::parse(R"({"type":"test","event":"note","name":"show_progress","message":"the partner is late"})"));
  EXPECT_EQ(own[2]["stdout"], "captured, not announced\n");
}

// On a terminal: colour unless TERM=dumb or NO_COLOR, and the status line;
// in a pipe: colour only when forced, and never the status line.
TEST(Fixture, TerminalsGetColourAndTheStatusLineAsTheySay) {
  struct Row {
    bool terminal;
    Env env;
    bool colour;
    bool status_line;
  };
  const std::vector<Row> table = {
      {true, {{"TERM", "xterm"}}, true, true},
      {true, {{"TERM", "dumb"}}, false, false},
      {true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false, true},
      {false, {{"TERM", "xterm"}}, false, false},
      {false, {{"FORCE_COLOR", "1"}}, true, false},
      {false, {{"CLICOLOR_FORCE", "1"}}, true, false},
      {false, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false, false},
  };
  const std::vector<std::string> args = {"--exact", "show_progress", "pass_quietly"};
  for (const Row& row : table) {
    SCOPED_TRACE(::testing::PrintToString(row.env) + (row.terminal ? " on a terminal" : " in a pipe"));
    const test_support::TempDir dir("runner_fixture_terminal");
    std::string seen;
    ChildResult result;
    if (row.terminal) {
      const std::string output = (dir.path() / "terminal").string();
      std::vector<std::string> on_terminal = {output, fixture};
      on_terminal.insert(on_terminal.end(), args.begin(), args.end());
      result = run_child(RUNNER_PTY_RUN, on_terminal, ChildOptions{row.env, std::nullopt});
      seen = read_file(output);
    } else {
      result = run_child(fixture, args, ChildOptions{row.env, std::nullopt});
      seen = result.out;
    }
    EXPECT_EQ(result.status, 0) << result.err << seen;
    EXPECT_EQ(seen.find("\x1b[32mok\x1b[0m") != std::string::npos, row.colour) << seen;
    EXPECT_EQ(seen.find("show_progress: waiting for the partner (") != std::string::npos, row.status_line) << seen;
    EXPECT_EQ(seen.find("\r\x1b[K") != std::string::npos, row.status_line) << seen;
    if (!row.colour && !row.status_line) {
      EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;
    }
  }
}

// A run ended outright (a CI job's timeout) leaves both report files whole:
// what ended as it ended, the rest as ended before it finished.
TEST(Fixture, ReportFilesAreWholeAfterKillKill) {
  const test_support::TempDir dir("runner_fixture_kill");
  const std::filesystem::path junit = dir.path() / "r.xml";
  const std::filesystem::path log = dir.path() / "r.jsonl";
  test_support::CapturedChild child =
      start_child(fixture, {"--include-ignored", "--exact", "pass_quietly", "hang_until_interrupted", "order_first",
                            "-j", "2", "--nocapture", "--junit", junit.string(), "--format", "json", "--logfile",
                            log.string()});
  ASSERT_TRUE(child.read_until("hanging\n", 60s));
  // The JUnit file is replaced after the log: one unfinished case left in it, and both files are past the others.
  ASSERT_TRUE(test_support::eventually(
      [&] { return read_file(junit).find("errors=\"1\"") != std::string::npos; }, 60s))
      << read_file(junit);
  child.signal(SIGKILL);
  child.finish(60s);

  std::map<std::string, test_support::TestOutcome> outcomes = test_support::test_outcomes(json_events(read_file(log)));
  ASSERT_EQ(outcomes.size(), 3u) << read_file(log);
  EXPECT_EQ(outcomes["pass_quietly"].event, "ok");
  EXPECT_EQ(outcomes["hang_until_interrupted"].message, "the run was ended before the case finished");
  EXPECT_EQ(outcomes["order_first"].event, "ok");
  Json last = json_events(read_file(log)).back();
  EXPECT_EQ(last["type"], "suite");
  EXPECT_EQ(last["event"], "failed");
  EXPECT_EQ(last["ended_early"], true);
  EXPECT_EQ(last["measured"], 0);

  test_support::XmlElement document = test_support::read_junit(junit);
  std::map<std::string, const test_support::XmlElement*> cases = test_support::junit_cases(document);
  ASSERT_EQ(cases.size(), 3u);
  EXPECT_TRUE(cases["pass_quietly"]->children.empty());
  ASSERT_EQ(cases["hang_until_interrupted"]->all("error").size(), 1u);
  EXPECT_EQ(cases["hang_until_interrupted"]->all("error")[0]->attributes.at("message"),
            "the run was ended before the case finished");
  // A common reader of JUnit agrees.
  test_support::Output python = test_support::run(
      {"/usr/bin/python3", "-c",
       "import sys, xml.etree.ElementTree as E\n"
       "root = E.parse(sys.argv[1]).getroot()\n"
       "print(' '.join(sorted(c.get('name') + ':' + ','.join(x.tag for x in c) for c in root.iter('testcase'))))",
       junit.string()});
  EXPECT_EQ(python.out, "hang_until_interrupted:error order_first: pass_quietly:\n") << python.err;
}

// Kept whole by replacing the file: through a link, the link's target is
// replaced and the link stays; the file keeps its mode.
TEST(Fixture, AReportThroughALinkReplacesItsTarget) {
  const test_support::TempDir dir("runner_fixture_link");
  std::filesystem::create_directory(dir.path() / "reports");
  const std::filesystem::path target = dir.write("reports/junit.xml", "an earlier report\n");
  ::chmod(target.c_str(), 0640);
  const std::filesystem::path link = dir.path() / "junit.xml";
  std::filesystem::create_symlink(target, link);
  ChildResult result = run_child(fixture, {"--exact", "pass_quietly", "--junit", link.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(test_support::junit_cases(test_support::read_junit(target)).count("pass_quietly"), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // Nothing left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "reports"),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace runner_test
