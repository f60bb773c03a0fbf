/*
 * Drives each reporter by hand with a scripted run and compares the text it leaves in string
 * streams, so no case really executes. Two small builders make the descriptors and failed
 * outcomes; a test then sends the events in run order: run started, cases started or running long,
 * cases finished, run finished with a summary. Pretty and terse text is matched as prefixes and
 * fragments, while JSON output is parsed back into events before it is compared. The escaping,
 * duration and listing functions are checked directly, with no reporter.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "runner/report.hpp"
#include "support/reports.hpp"

namespace runner {
namespace {

using namespace std::chrono_literals;

// Value-initialises the descriptor, so whatever a test doesn't set keeps its default; the listing
// test relies on this, as a case with an untouched kind is listed as a test. The source path is
// what the JUnit check expects in its file attribute.
CaseDescriptor named(std::string_view name) {
  CaseDescriptor d{};
  d.name = name;
  d.source_path = "tests/example.cpp";
  return d;
}

// A failed outcome as if captured from a real case: the output holds the case's own line and then
// the failure text, and the message stands apart as well. The time is 129.7 ms on purpose: the
// reports show 129 ms, so the fraction is cut off, not rounded.
CaseOutcome failed(std::string message) {
  CaseOutcome outcome;
  outcome.status = CaseStatus::failed;
  outcome.failure = "f.cpp:1:1: failure in x\n" + message + "\n";
  outcome.exec_time = 129700us;
  outcome.output = "printed\n" + outcome.failure;
  // The move comes last because the failure text above is built from the same string.
  outcome.message = std::move(message);
  return outcome;
}

TEST(Report, XmlEscapingKeepsTheDocumentWellFormed) {
  struct Row {
    std::string input;
    // Inside an attribute a parser turns raw tabs and newlines into spaces, so there they must be
    // written as character references, and the quote would end the value. In element text these
    // three stay as they are.
    bool attribute;
    std::string expected;
  };
  // The row with the NUL gives its length, 10, since the literal would otherwise end at the zero
  // byte. Literals are split where the next character is a hex digit, which the \x escape would
  // swallow. A carriage return is escaped even in text, as parsers would fold CR LF into LF. For
  // the broken sequences, E2 82 is one valid beginning and gives one U+FFFD, but A0 can't follow
  // ED, so ED A0 80 gives three.
  const std::vector<Row> table = {
      {"a < b && c > d", false, "a &lt; b &amp;&amp; c &gt; d"},
      {"say \"hi\"\n\tnow", false, "say \"hi\"\n\tnow"},
      {"say \"hi\"\n\tnow", true, "say &quot;hi&quot;&#10;&#9;now"},
      {"line\r\n", false, "line&#13;\n"},
      // Characters XML 1.0 forbids: C0 controls but tab, LF and CR; U+FFFE and U+FFFF.
      {std::string("a\x00" "b\x1b[31mc\x7f", 10), false, "ab[31mc\x7f"},
      {"x\xef\xbf\xbe" "y\xef\xbf\xbf" "z", false, "xyz"},
      // Invalid UTF-8 (a lone continuation byte, a truncated sequence, an
      // overlong form, an encoded surrogate) becomes U+FFFD, one for each
      // maximal subpart: a broken sequence never takes the byte that broke it.
      {"a\x80" "b", false, "a\xef\xbf\xbd" "b"},
      {"a\xe2\x82", false, "a\xef\xbf\xbd"},
      {"\xe2\x82" "A\xf0\x9f\x98", false, "\xef\xbf\xbd" "A\xef\xbf\xbd"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const Row& row : table) {
    EXPECT_EQ(xml_escape(row.input, row.attribute), row.expected) << ::testing::PrintToString(row.input);
  }
}

TEST(Report, DurationsAndThresholdsReadNaturally) {
  EXPECT_EQ(format_seconds(1234567890ns, 2), "1.23");
  EXPECT_EQ(format_seconds(0ns, 3), "0.000");
  // Whole seconds stay seconds, even at a full minute; one second takes the singular, and 250 ms,
  // less than a second, falls to milliseconds.
  EXPECT_EQ(format_threshold(60s), "60 seconds");
  EXPECT_EQ(format_threshold(1s), "1 second");
  EXPECT_EQ(format_threshold(250ms), "250 milliseconds");
}

// Both cases fail, the second in the list first: the closing list still
// follows byte order of the names, and so do the output sections.
TEST(Report, PrettyClosingReportSortsFailuresByName) {
  CaseDescriptor broker = named("broker_survives_brain_kill_and_respawns_it");
  CaseDescriptor seed = named("seed_anchor_survives_brain_cycle");
  CaseDescriptor upper = named("Zulu");
  std::ostringstream out, err;
  auto reporter = make_reporter(ReportFormat::pretty, out, err, ReportOptions{"brain_split", false, false, {}});
  reporter->run_started(3);
  reporter->case_finished(seed, failed("seed failed"));
  reporter->case_finished(broker, failed("broker failed"));
  reporter->case_finished(upper, CaseOutcome{});
  // The counts are passed, failed, ignored and filtered out, then the elapsed time: 1500 ms closes
  // the report as 1.50s.
  reporter->run_finished(RunSummary{1, 2, 0, 0, 1500ms, false});

  std::string text = out.str();
  // Result lines keep the order in which cases finished, seed before broker; only the closing
  // sections are sorted.
  EXPECT_TRUE(text.starts_with("running 3 tests\n"
                               "test seed_anchor_survives_brain_cycle ... FAILED (129 ms)\n"
                               "test broker_survives_brain_kill_and_respawns_it ... FAILED (129 ms)\n"
                               "test Zulu ... ok (0 ms)\n"))
      << text;
  EXPECT_NE(text.find("\nfailures:\n"
                      "    broker_survives_brain_kill_and_respawns_it\n"
                      "    seed_anchor_survives_brain_cycle\n"
                      "\ntest result: FAILED. 1 passed; 2 failed; 0 ignored; 0 filtered out; finished in 1.50s\n"),
            std::string::npos)
      << text;
  // The heading is followed directly by the captured output. Were the first heading absent, find
  // would return npos, the largest value, and the comparison would fail.
  EXPECT_LT(text.find("---- broker_survives_brain_kill_and_respawns_it output ----\nprinted\n"),
            text.find("---- seed_anchor_survives_brain_cycle output ----"));
  EXPECT_EQ(err.str(), "");
}

// With one case at a time its line opens as it starts and its outcome ends
// it; a notice in between closes the line, and the outcome then comes whole.
TEST(Report, PrettyOpensTheLineOfTheOnlyRunningCase) {
  CaseDescriptor quick = named("quick");
  CaseDescriptor slow = named("slow");
  CaseDescriptor skipped = named("skipped");
  CaseOutcome ignored;
  ignored.status = CaseStatus::ignored;
  ignored.message = "not today";
  std::ostringstream out, err;
  ReportOptions options{"p", false, false, {}};
  options.show_starts = true;
  auto reporter = make_reporter(ReportFormat::pretty, out, err, options);
  reporter->run_started(3);
  reporter->case_started(quick);
  // Checked in the middle of the run: the name is already written and the line still open, with no
  // newline yet.
  EXPECT_TRUE(out.str().ends_with("test quick ... ")) << out.str();
  reporter->case_finished(quick, CaseOutcome{CaseStatus::passed, 129ms, "", "", "", {}, std::nullopt, false});
  reporter->case_started(slow);
  // The line of the slow case is open here, so the notice must first end it; otherwise both would
  // run together.
  reporter->case_running_long(slow, 60s);
  reporter->case_finished(slow, failed("too slow"));
  // This case never started, so no line is open and its whole line comes at once, with the message
  // as the reason after the comma.
  reporter->case_finished(skipped, ignored);
  reporter->run_finished(RunSummary{1, 1, 1, 0, 61s, false});
  EXPECT_TRUE(out.str().starts_with("running 3 tests\n"
                                    "test quick ... ok (129 ms)\n"
                                    "test slow ... \n"
                                    "test slow has been running for over 60 seconds\n"
                                    "test slow ... FAILED (129 ms)\n"
                                    "test skipped ... ignored, not today\n"))
      << out.str();
}

// --logfile and --junit: every reporter of a group sees every event.
TEST(Report, AGroupHandsEveryEventToEachReporter) {
  CaseDescriptor one = named("one");
  // The reporters write to these streams, so the streams are declared before the group and outlive
  // it.
  std::ostringstream pretty, json, err;
  std::vector<std::unique_ptr<Reporter>> reporters;
  reporters.push_back(make_reporter(ReportFormat::pretty, pretty, err, ReportOptions{"p", false, false, {}}));
  reporters.push_back(make_reporter(ReportFormat::json, json, err, ReportOptions{"p", false, false, {}}));
  // Ownership of the reporters passes to the group; from here on they are reached only through it.
  auto group = make_reporter_group(std::move(reporters));
  group->run_started(1);
  group->case_started(one);
  group->case_running_long(one, 60s);
  group->case_finished(one, CaseOutcome{});
  group->run_finished(RunSummary{1, 0, 0, 0, 1s, false});
  EXPECT_NE(pretty.str().find("test one has been running for over 60 seconds\ntest one ... ok (0 ms)\n"),
            std::string::npos)
      << pretty.str();
  std::vector<std::string> events;
  for (const nlohmann::json& event : test_support::json_events(json.str())) events.push_back(event["event"]);
  // The first and last entries belong to the suite and the three between to the case; both levels
  // use the names started and ok.
  EXPECT_EQ(events, (std::vector<std::string>{"started", "started", "timeout", "ok", "ok"}));
}

TEST(Report, JsonLinesStayValidWithAnyCapturedBytes) {
  CaseDescriptor odd = named("odd");
  // The byte FF never occurs in UTF-8, and JSON text must be UTF-8, so it has to be replaced
  // before the event is written.
  CaseOutcome outcome = failed("bad byte \xff here");
  std::ostringstream out, err;
  // The last option is the shuffle seed; given as 7, it appears in the suite's started event.
  auto reporter = make_reporter(ReportFormat::json, out, err, ReportOptions{"p", false, false, 7});
  reporter->run_started(1);
  reporter->case_started(odd);
  reporter->case_running_long(odd, 60s);
  reporter->case_finished(odd, outcome);
  reporter->run_finished(RunSummary{0, 1, 0, 2, 2s, false});

  std::vector<nlohmann::json> events = test_support::json_events(out.str());
  // Stops the test here on a wrong count, since the checks below index into the vector.
  ASSERT_EQ(events.size(), 5u);
  // Comparing parsed values leaves key order and spacing free, but an extra or missing key still
  // fails.
  EXPECT_EQ(events[0], nlohmann::json::parse(
                           R"({"type":"suite","event":"started","test_count":1,"format_version":1,"shuffle_seed":7})"));
  EXPECT_EQ(events[2], nlohmann::json::parse(R"({"type":"test","event":"timeout","name":"odd","threshold":60.0})"));
  EXPECT_EQ(events[3]["event"], "failed");
  EXPECT_EQ(events[3]["message"], "bad byte \xef\xbf\xbd here");
  EXPECT_NE(events[3]["stdout"].get<std::string>().find("printed\n"), std::string::npos);
  EXPECT_EQ(events[4], nlohmann::json::parse(R"({"type":"suite","event":"failed","passed":0,"failed":1,)"
                                             R"("ignored":0,"measured":0,"filtered_out":2,"exec_time":2.0})"));
}

// A leak stands beside the verdict and never changes it: after the outcome
// in the pretty line, in the closing report of both console formats, on the
// test event in JSON, in <system-err> in JUnit.
TEST(Report, LeaksStandBesideTheVerdictInEveryFormat) {
  CaseDescriptor quiet = named("quiet_leak");
  CaseDescriptor loud = named("loud_leak");
  CaseOutcome passed;
  passed.exec_time = 92ms;
  passed.output = "leaked: pid 4242 (sleep 600)\n";
  passed.leaks = {"pid 4242 (sleep 600)"};
  CaseOutcome failing = failed("broke");
  // Two leaks on one case, the second with markup characters: console and JSON show them raw,
  // JUnit must escape them.
  failing.leaks = {"pid 7 (kyr)", "pid 8 <kyr & brain>"};
  // Replays the same two outcomes through a fresh reporter for each format, so differences come
  // from the format alone.
  auto report = [&](ReportFormat format) {
    std::ostringstream out, err;
    auto reporter = make_reporter(format, out, err, ReportOptions{"p", false, false, {}});
    reporter->run_started(2);
    reporter->case_finished(quiet, passed);
    reporter->case_finished(loud, failing);
    reporter->run_finished(RunSummary{1, 1, 0, 0, 1s, false});
    return out.str();
  };
  // One line for each leak, sorted by case name: loud_leak comes first although quiet_leak
  // finished first.
  const std::string closing = "\nleaks:\n    loud_leak: pid 7 (kyr)\n    loud_leak: pid 8 <kyr & brain>\n"
                              "    quiet_leak: pid 4242 (sleep 600)\n\ntest result: FAILED. 1 passed; 1 failed;";

  std::string pretty = report(ReportFormat::pretty);
  EXPECT_NE(pretty.find("test quiet_leak ... ok (92 ms) LEAK\ntest loud_leak ... FAILED (129 ms) LEAK\n"),
            std::string::npos)
      << pretty;
  EXPECT_NE(pretty.find(closing), std::string::npos) << pretty;
  std::string terse = report(ReportFormat::terse);
  // Terse writes one character per case, a dot or an F, with no leak mark beside it; the leaks
  // appear only in the closing report.
  EXPECT_TRUE(terse.starts_with("running 2 tests\n.F\n")) << terse;
  EXPECT_NE(terse.find(closing), std::string::npos) << terse;

  std::vector<nlohmann::json> events = test_support::json_events(report(ReportFormat::json));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1]["event"], "ok");
  // The passed case did capture output, yet its event leaves it out and carries just the leak
  // list.
  EXPECT_FALSE(events[1].contains("stdout"));
  EXPECT_EQ(events[1]["leaked"], nlohmann::json({"pid 4242 (sleep 600)"}));
  EXPECT_EQ(events[2]["event"], "failed");
  EXPECT_EQ(events[2]["leaked"], nlohmann::json({"pid 7 (kyr)", "pid 8 <kyr & brain>"}));
  EXPECT_EQ(events[3]["event"], "failed");

  std::string junit = report(ReportFormat::junit);
  EXPECT_NE(junit.find("name=\"quiet_leak\" file=\"tests/example.cpp\" time=\"0.092\">\n"
                       "      <system-err>leaked: pid 4242 (sleep 600)\n</system-err>\n    </testcase>\n"),
            std::string::npos)
      << junit;
  EXPECT_NE(junit.find("</system-out>\n      <system-err>leaked: pid 7 (kyr)\nleaked: pid 8 &lt;kyr &amp; brain&gt;\n"
                       "</system-err>\n    </testcase>\n"),
            std::string::npos)
      << junit;
}

TEST(Report, ListingsForPeopleAndForTools) {
  CaseDescriptor cases[] = {named("one"), named("two"), named("speed")};
  cases[2].kind = CaseKind::benchmark;
  // The selection points into the array above, which must stay in place while listings are
  // written. The trailing 4 shows in neither listing.
  Selection selection{{{&cases[0], true}, {&cases[1], true}, {&cases[2], true}}, 4};
  std::ostringstream pretty, terse;
  write_listing(pretty, selection, ReportFormat::pretty);
  write_listing(terse, selection, ReportFormat::terse);
  // Pretty adds a blank line and totals by kind, with the singular for one benchmark; terse keeps
  // to one line per case.
  EXPECT_EQ(pretty.str(), "one: test\ntwo: test\nspeed: bench\n\n2 tests, 1 benchmark\n");
  EXPECT_EQ(terse.str(), "one: test\ntwo: test\nspeed: bench\n");
}

// Workflow commands end at a line break, and their properties at ':' and ','.
TEST(Report, GithubCommandsAreEscaped) {
  // The flag marks a property value: colon and comma are encoded only there and stay plain in
  // message text. The percent sign is encoded in both, so a literal %0A becomes %250A and isn't
  // decoded into a line break.
  const std::vector<std::tuple<std::string, bool, std::string>> table = {
      {"plain text", false, "plain text"},
      {"100% sure\r\nnext: a, b", false, "100%25 sure%0D%0Anext: a, b"},
      {"C:\\src,x.cpp", true, "C%3A\\src%2Cx.cpp"},
      {"%0A", true, "%250A"},
  };
  for (const auto& [text, property, expected] : table) EXPECT_EQ(github_escape(text, property), expected) << text;
}

}  // namespace
}  // namespace runner
