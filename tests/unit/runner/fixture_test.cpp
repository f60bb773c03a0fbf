// The runner end to end: the fixture program started as a real child process.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "support/temp_dir.hpp"

namespace runner_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The path is a macro that the build must define. Tests hand it to run_child or start_child, so
// the runner is seen only through its streams, exit status and report files.
const std::string fixture = RUNNER_FIXTURE_PATH;

// A newline at the end of the text adds no empty last line, but blank lines in between are kept:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line has to be a complete JSON value. Json::parse throws on anything else, a blank line
// included, so stray text among the events fails the calling test.
std::vector<Json> events_of(const std::string& text) {
  std::vector<Json> events;
  for (const std::string& line : lines_of(text)) events.push_back(Json::parse(line));
  return events;
}

// The events about one case, in order.
std::vector<Json> events_for(const std::vector<Json>& events, std::string_view name) {
  std::vector<Json> out;
  for (const Json& e : events) {
    // Suite events carry no name; the default lets them be skipped instead of making the lookup
    // throw.
    if (e.value("name", "") == name) out.push_back(e);
  }
  return out;
}

// Counts the lines of the terse listing, which has one line per case. The static keeps the number,
// so the extra child process is started once, on the first call.
std::size_t fixture_case_count() {
  static const std::size_t count = lines_of(run_child(fixture, {"--list", "--format", "terse"}).out).size();
  return count;
}

// Builds the closing line of the pretty report up to the elapsed time, which changes from run to
// run, so callers search for it as a substring. The filtered count is what remains: with 20 cases
// in the fixture, summary(1, 0, 1) expects 18 filtered out. The subtraction is unsigned, so the
// three counts together must not exceed the number of cases.
std::string summary(std::size_t passed, std::size_t failed, std::size_t ignored) {
  std::size_t filtered = fixture_case_count() - passed - failed - ignored;
  // Only failures change the verdict: a run where nothing matched, summary(0, 0, 0), still reads
  // "ok".
  return std::string(failed == 0 ? "test result: ok. " : "test result: FAILED. ") + std::to_string(passed) +
         " passed; " + std::to_string(failed) + " failed; " + std::to_string(ignored) + " ignored; " +
         std::to_string(filtered) + " filtered out; finished in ";
}

// One failing case is enough for 101, even beside a passing one, while ignored cases and a filter
// that matches nothing leave the status at 0.
TEST(Fixture, ExitStatusIsZeroOnlyWhenEveryCaseThatRanPassed) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string in_stdout;
  };
  // The expected text tells apart rows with equal status: an ignored case is counted as ignored, a
  // compile-only case as passed.
  const std::vector<Row> table = {
      {{"--exact", "pass_quietly", "pass_with_output"}, 0, summary(2, 0, 0)},
      {{"--exact", "pass_quietly", "ignored_case"}, 0, summary(1, 0, 1)},
      {{"--exact", "pass_quietly", "fail_check"}, 101, summary(1, 1, 0)},
      {{"--exact", "return_failure"}, 101, summary(0, 1, 0)},
      {{"--exact", "throw_exception"}, 101, summary(0, 1, 0)},
      // An expected failure passes; a compile-only case is not run.
      {{"--exact", "should_fail_and_does", "compile_only_case"}, 0, summary(2, 0, 0)},
      {{"no_case_is_called_this"}, 0, summary(0, 0, 0)},
      {{"--list"}, 0, "pass_quietly: test\n"},
      {{"--help"}, 0, "Usage: runner_fixture [OPTIONS] [FILTER...]"},
  };
  for (const Row& row : table) {
    ChildResult result = run_child(fixture, row.args);
    // The arguments and both streams go into the message because the rows share this one line,
    // which would not show which row failed.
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
  // The rows that would run something name fail_check, a failing case, so a runner that carried on
  // past the bad setting would leave traces of it in its output.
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
    // fail_check exits with 101 by itself too, so the status alone cannot show a refusal; the
    // checks on both streams below do that.
    EXPECT_EQ(result.status, 101) << result.err;
    // The message must be the first thing on stderr. A prefix is enough, which lets the last row
    // leave out the path and the system's reason.
    EXPECT_TRUE(result.err.starts_with(row.message)) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.find("failure in"), std::string::npos) << result.err;
  }
}

// A report that cannot be written is a failure, even when every case passed.
TEST(Fixture, UnwritableReportExitsWith101) {
  // pass_quietly, --list and --help exit with 0 in the first test, so a 101 here comes from the
  // output that could not be written.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--exact", "pass_quietly"}, {"--list"}, {"--help"}, {"--format", "junit", "pass_quietly"}}) {
    // On Linux /dev/full opens normally but every write to it fails with "no space left". The
    // error therefore appears while the report is being written, not when a file is opened as in
    // the test above.
    ChildResult result = run_child(fixture, args, ChildOptions{{}, "/dev/full"});
    EXPECT_EQ(result.status, 101) << ::testing::PrintToString(args);
    EXPECT_NE(result.err.find("error: cannot write the report"), std::string::npos) << result.err;
  }
}

// meet_a and meet_b only pass when they run at the same time; each prints
// 200 lines while the other does, and meet_b then fails.
TEST(Fixture, ConcurrentCasesKeepTheirOutputApartAndTheirOutcomes) {
  // Two workers are required: with one, the first case would wait for a partner that cannot start.
  ChildResult result =
      run_child(fixture, {"--exact", "meet_a", "meet_b", "-j", "2", "--format", "json", "--show-output"});
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.err, "");
  std::vector<Json> events = events_of(result.out);

  for (std::string name : {"meet_a", "meet_b"}) {
    std::vector<Json> own = events_for(events, name);
    // Each case has a "started" event and then its outcome, so own[1] below is the outcome with
    // the captured output.
    ASSERT_EQ(own.size(), 2u) << name;
    std::vector<std::string> lines = lines_of(own[1]["stdout"].get<std::string>());
    // The loop reads lines[0] to lines[199], so a shorter capture has to end the test here.
    ASSERT_GE(lines.size(), 200u) << name;
    // Comparing every line at its index catches lost and reordered lines as well as lines that
    // slipped in from the other case.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(lines[i], name + " line " + std::to_string(i));
    if (name == "meet_a") {
      EXPECT_EQ(own[1]["event"], "ok");
      EXPECT_EQ(lines.size(), 200u);
    } else {
      // The failure's source location is part of meet_b's own capture and follows its 200 printed
      // lines, whereas meet_a's capture must end after them.
      EXPECT_EQ(own[1]["event"], "failed");
      EXPECT_EQ(own[1]["message"], "meet_b fails on purpose");
      EXPECT_TRUE(lines[200].starts_with("tests/fixtures/runner/runner_fixture.cpp:")) << lines[200];
      EXPECT_TRUE(lines[200].ends_with(": failure in meet_b")) << lines[200];
    }
  }
  // The last event is the suite's total, and one failed case makes the whole suite "failed".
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
  // The two literals join into one pattern; the bar at the end of the first separates its last
  // alternative from "failures:". regex_match needs the whole line to fit, so half a line or two
  // lines run together are rejected.
  const std::regex runner_line(R"(running 2 tests|test meet_[ab] \.\.\. (ok|FAILED) \([0-9]+ ms\)|)"
                               R"(failures:|    meet_b|test result: .*)");
  std::map<std::string, int> seen;
  // The cases' lines may arrive on either stream, while each stream is paired with the pattern for
  // what the runner itself may print there.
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
  // The pattern checks cannot notice a line that vanished entirely; the totals can.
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
  // The same single worker is asked for twice, first by option and then by environment variable
  // alone, and both must give the same order.
  for (const Row& row : std::vector<Row>{{{"-j", "1"}, {}}, {{}, {{"BRAIN_SPLIT_TEST_THREADS", "1"}}}}) {
    std::vector<std::string> args = {"--exact", "order_first", "order_second", "--nocapture"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    ChildResult result = run_child(fixture, args, ChildOptions{row.env, std::nullopt});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> order;
    for (const std::string& line : lines_of(result.out)) {
      // The runner's own lines share stdout with the cases under --nocapture, so only the begin
      // and end marks are kept. Had the cases overlapped, "begin order_second" would come before
      // "end order_first".
      if (line.starts_with("begin ") || line.starts_with("end ")) order.push_back(line);
    }
    EXPECT_EQ(order, sequential_lines) << result.out;
  }

  // The partners wait for each other: both ending well proves they overlapped.
  ChildResult together = run_child(fixture, {"--exact", "meet_a", "meet_b", "-j", "2", "--format", "json"},
                                   ChildOptions{{{"BRAIN_SPLIT_TEST_THREADS", "1"}}, std::nullopt});
  std::vector<Json> events = events_of(together.out);
  EXPECT_EQ(events_for(events, "meet_a").back()["event"], "ok");
  // meet_b fails in any event, so its message is what shows that it met its partner and reached
  // its deliberate failure.
  EXPECT_EQ(events_for(events, "meet_b").back()["message"], "meet_b fails on purpose");
}

// The fixture takes its notice threshold from the environment, here 200 ms, so the test need not
// wait for a long default.
TEST(Fixture, NoticeOnceForALongCaseWhichStillEndsWell) {
  ChildResult result = run_child(fixture, {"--exact", "slow_case", "pass_quietly", "-j", "2", "--format", "json"},
                                 ChildOptions{{{"RUNNER_FIXTURE_NOTICE_MS", "200"}}, std::nullopt});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<Json> slow = events_for(events_of(result.out), "slow_case");
  // Started, notice, outcome: a repeated notice would make four events, a missing one two.
  ASSERT_EQ(slow.size(), 3u) << result.out;
  EXPECT_EQ(slow[0]["event"], "started");
  // The event gives the threshold in seconds, so 200 ms becomes 0.2. The whole object is compared,
  // and an extra or missing key fails as well.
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
  // The two kinds of refusal end differently: after "would_block" the case still runs and passes
  // on the runner's thread, while "refuse" ends the run with 101 and names the case that got no
  // thread.
  const std::vector<Row> table = {
      {"", 0, "on the runner's thread: no", ""},
      {"would_block", 0, "on the runner's thread: yes", ""},
      {"refuse", 101, "", "error: cannot start a thread for test report_thread: thread creation: refused"},
  };
  for (const Row& row : table) {
    ChildOptions options;
    // The first row leaves the variable unset, which gives the ordinary behaviour of one thread
    // for the case.
    if (!row.threads.empty()) options.env_set = {{"RUNNER_FIXTURE_THREADS", row.threads}};
    ChildResult result = run_child(fixture, {"--exact", "report_thread", "--show-output"}, options);
    EXPECT_EQ(result.status, row.status) << row.threads << "\n" << result.out << result.err;
    // Searching for an empty string succeeds at position 0, so a row can leave a stream unchecked
    // by expecting nothing in particular there.
    EXPECT_NE(result.out.find(row.in_stdout), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(row.in_stderr), std::string::npos) << result.err;
  }
}

TEST(Fixture, ThreadsStartedByACaseWriteIntoItsCapture) {
  ChildResult result = run_child(fixture, {"--exact", "print_from_thread", "--format", "json", "--show-output"});
  EXPECT_EQ(result.status, 0);
  std::vector<Json> own = events_for(events_of(result.out), "print_from_thread");
  ASSERT_EQ(own.size(), 2u);
  // The comparison is exact, so the thread's line must be in the case's own event, once and with
  // nothing around it.
  EXPECT_EQ(own[1]["stdout"], "from a started thread\n");
}

// An interrupt ends the run at once with the report written and every
// unfinished case failed, whether it was running or still waiting.
TEST(Fixture, InterruptedRunStillReports) {
  struct Row {
    int signal;
    std::vector<std::string> args;
    std::vector<std::string> expected;  // in stdout, in this order
  };
  // With one worker the hanging case holds it, so pass_quietly is still waiting when the signal
  // comes. Both count as failed, hence summary(0, 2, 0), but their notes differ: "finished" for
  // the one, "started" for the other.
  const std::vector<Row> table = {
      {SIGINT,
       {"-j", "1"},
       {"test hang_until_interrupted ... FAILED", "test pass_quietly ... FAILED",
        "note: the run was interrupted before this case finished",
        "note: the run was interrupted before this case started", summary(0, 2, 0), "the run was interrupted"}},
      {SIGTERM,
       {"-j", "2", "--format", "junit"},
       // pass_quietly runs beside the hanging case and may or may not have
       // finished when the signal comes: only the hanging case's fate is sure.
       {"<testsuites name=\"runner_fixture\" tests=\"2\"",
        "<testcase classname=\"runner_fixture\" name=\"hang_until_interrupted\"",
        "<failure message=\"interrupted before the case finished\">",
        "<testcase classname=\"runner_fixture\" name=\"pass_quietly\"", "</testsuites>\n"}},
  };
  for (const Row& row : table) {
    // hang_until_interrupted is marked ignored and runs only with --include-ignored. --nocapture
    // lets its output through while it is still running, which the wait below depends on.
    std::vector<std::string> args = {"--include-ignored", "--exact", "hang_until_interrupted", "pass_quietly",
                                     "--nocapture"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    test_support::CapturedChild child = start_child(fixture, args);
    // The signal may be sent only once the case is known to be running; sent straight after the
    // start, it could arrive before any case began.
    ASSERT_TRUE(child.read_until("hanging\n", 60s));
    child.signal(row.signal);
    ChildResult result = child.finish(60s);
    EXPECT_EQ(result.status, 101) << result.out << result.err;
    std::size_t at = 0;
    for (const std::string& part : row.expected) {
      // Each search starts where the last part was found, which enforces the order. In the JUnit
      // row this ties the failure to the hanging case, as it must stand between that case's
      // element and the one for pass_quietly.
      at = result.out.find(part, at);
      // This has to be an ASSERT: after a miss, the position is npos and no use as the start of
      // the next search.
      ASSERT_NE(at, std::string::npos) << "missing '" << part << "' in\n" << result.out;
    }
  }
}

TEST(Fixture, ListingsGiveNamesAndSpansForTools) {
  // Without --exact the filter matches part of a name, so "order" selects both order_ cases.
  ChildResult terse = run_child(fixture, {"--list", "--format", "terse", "order"});
  EXPECT_EQ(terse.status, 0);
  EXPECT_EQ(terse.out, "order_first: test\norder_second: test\n");

  ChildResult json = run_child(fixture, {"--list", "--format", "json"});
  EXPECT_EQ(json.status, 0);
  std::vector<Json> events = events_of(json.out);
  // The two extra events are the opening "discovery" and the closing "completed"; the loop below
  // skips both.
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
    // These two are the cases behind the "ignored" count of 2 in the closing event.
    EXPECT_EQ(e["ignore"], name == "ignored_case" || name == "hang_until_interrupted") << name;
    if (!e["ignore"].get<bool>()) {
      EXPECT_EQ(e["ignore_message"], "") << name;
    }
    std::ifstream source(std::filesystem::path(RUNNER_SOURCE_ROOT) / e["source_path"].get<std::string>());
    std::string line;
    // Line numbers start at 1: reading start_line lines leaves the wanted one in the variable, so
    // for 3 the third line remains.
    for (std::uint64_t n = 0; n < e["start_line"].get<std::uint64_t>(); ++n) std::getline(source, line);
    ASSERT_EQ(e["start_line"], e["end_line"]) << name;
    std::uint64_t column = e["start_col"];
    // Columns start at 1 and end_col lies just past the name. For fail_check at columns 6 to 16
    // this is substr(5, 10), the ten characters of the name.
    EXPECT_EQ(line.substr(column - 1, e["end_col"].get<std::uint64_t>() - column), name) << line;
  }
  EXPECT_EQ(events_for(events, "ignored_case").front()["ignore_message"], "not today");
}

// The reports compared with approved copies, times normalised. To approve a
// change, run with RUNNER_APPROVE=1 and review the diff of the approved files.
TEST(Fixture, ReportsMatchApprovedCopies) {
  // Eleven cases, the ignored one included, which is the number the "running 11 tests" line below
  // expects.
  const std::vector<std::string> cases = {
      "pass_quietly", "pass_with_output", "fail_check", "fail_check_ne", "fail_require", "fail_require_plain",
      "return_failure", "throw_exception", "ignored_case", "should_fail_and_does", "compile_only_case"};
  // A report file (--logfile, --junit) holds what stdout would in that
  // format, while the console gets the pretty report.
  const test_support::TempDir reports("runner_fixture_report");
  const std::string report_file = (reports.path() / "report").string();
  struct Row {
    std::string file;
    std::vector<std::string> args;
    bool from_report_file;
  };
  // A format's stdout row and report file row share one approved copy, so both outputs must match
  // it byte for byte. The stdout row comes first, so in an approving run the file row is compared
  // with the copy just written.
  const std::vector<Row> table = {
      {"pretty.txt", {"--show-output"}, false},
      {"terse.txt", {"--format", "terse"}, false},
      {"json.jsonl", {"--format", "json"}, false},
      {"json.jsonl", {"--format", "json", "--logfile", report_file}, true},
      {"junit.xml", {"--format", "junit", "--show-output"}, false},
      {"junit.xml", {"--show-output", "--junit", report_file}, true},
  };
  // Only the digits of a time are replaced and the text around them stays under comparison: " (12
  // ms)" becomes " (T ms)". The exec_time pattern also takes exponents such as 1.2e-05.
  const std::vector<std::pair<std::regex, std::string>> times = {
      {std::regex(R"(finished in [0-9]+\.[0-9]+s)"), "finished in T.TTs"},
      {std::regex(R"( \([0-9]+ ms\))"), " (T ms)"},
      {std::regex(R"("exec_time":[-+.e0-9]+)"), R"("exec_time":T)"},
      {std::regex(R"(time="[0-9]+\.[0-9]+")"), R"(time="T")"},
  };
  for (const Row& row : table) {
    // A single worker keeps the cases from overlapping, so the order of the report does not depend
    // on timing.
    std::vector<std::string> args = {"--exact", "-j", "1"};
    args.insert(args.end(), cases.begin(), cases.end());
    args.insert(args.end(), row.args.begin(), row.args.end());
    ChildResult result = run_child(fixture, args);
    EXPECT_EQ(result.status, 101);
    std::string received = result.out;
    if (row.from_report_file) {
      // compile_only_case is named last in the arguments yet reported first, so the order of the
      // report does not follow the command line.
      EXPECT_TRUE(result.out.starts_with("running 11 tests\ntest compile_only_case ... ok (")) << result.out;
      std::ifstream in(report_file, std::ios::binary);
      received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // Removing the file means that a later row whose run wrote no report cannot pass on this
      // one's contents.
      std::filesystem::remove(report_file);
    }
    for (const auto& [pattern, replacement] : times) received = std::regex_replace(received, pattern, replacement);

    std::filesystem::path approved = std::filesystem::path(RUNNER_APPROVED_DIR) / row.file;
    // Only stdout rows write approved copies. A report file that differs from stdout therefore
    // still fails during an approving run.
    if (std::getenv("RUNNER_APPROVE") != nullptr && !row.from_report_file) {
      std::ofstream(approved, std::ios::binary) << received;
    }
    std::ifstream in(approved, std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Both files are read in binary mode, so differences in line endings count too.
    EXPECT_EQ(received, expected) << "differs from " << approved;
  }
}

}  // namespace
}  // namespace runner_test
