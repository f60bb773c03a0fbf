/*
 * Checks how a case body's ending becomes an outcome, a message and a printed report. A table
 * drives run_case_body through bodies that return, throw or are null, each with a fresh context
 * and capture buffer. The later tests call fail() and require() directly and catch the
 * CaseFailure, to pin down the exact wording. The case name in a report comes from the context
 * that is current on the thread, so a test without a ThreadContextScope sees a heading without a
 * name.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "runner/capture.hpp"
#include "runner/case_body.hpp"
#include "runner/check.hpp"

namespace runner {
namespace {

CaseResult passes() { return CaseResult::pass(); }
// The pass after the check is reached only if check() returns on a false condition, and the table
// would then see the wrong status.
CaseResult check_fails() {
  check(false, "the broker is gone");
  return CaseResult::pass();
}
CaseResult values_equal() {
  check_ne(17u, 17u, "a fresh pid");
  return CaseResult::pass();
}
CaseResult returns_failure() { return CaseResult::fail("no"); }
// Not a CaseFailure, so it takes the path for foreign exceptions, where the what() text ends up in
// the message. The int below has no such text and gets a fixed message.
CaseResult throws() { throw std::logic_error("oops"); }
CaseResult throws_int() { throw 7; }

struct Row {
  CaseResult (*body)();
  // Unset means that the body is expected to pass. A set text is looked for inside the failure
  // message: "broker is gone" is found in "the broker is gone", while "something else" is not and
  // fails the case.
  std::optional<std::string_view> expected_failure;
  CaseStatus status;
  std::string message;  // failed only
};

// Every way a body can end, with and without an expected failure.
TEST(CaseBody, EveryEndingBecomesAnOutcome) {
  const std::vector<Row> table = {
      {passes, std::nullopt, CaseStatus::passed, ""},
      {check_fails, std::nullopt, CaseStatus::failed, "the broker is gone"},
      {values_equal, std::nullopt, CaseStatus::failed,
       "assertion `left != right` failed: a fresh pid\n  left: 17\n right: 17"},
      {returns_failure, std::nullopt, CaseStatus::failed, "no"},
      {throws, std::nullopt, CaseStatus::failed, "uncaught exception: oops"},
      {throws_int, std::nullopt, CaseStatus::failed, "uncaught exception of an unknown type"},
      {nullptr, std::nullopt, CaseStatus::failed, "the test has no body"},
      {check_fails, "broker is gone", CaseStatus::passed, ""},
      {check_fails, "", CaseStatus::passed, ""},
      {check_fails, "something else", CaseStatus::failed, "the failure did not contain the expected text"},
      {passes, "anything", CaseStatus::failed, "the test was expected to fail, but it passed"},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The braces value-initialise the descriptor, so members not assigned below hold no
    // indeterminate values.
    CaseDescriptor descriptor{};
    descriptor.name = "some_case";
    descriptor.source_path = "tests/unit/runner/case_body_test.cpp";
    descriptor.start_line = 7;
    descriptor.start_col = 3;
    descriptor.body = table[i].body;
    descriptor.expected_failure = table[i].expected_failure;
    // A new buffer for each row, so a report found in it cannot stem from an earlier row.
    auto context = std::make_shared<ThreadContext>("some_case", std::make_shared<CaptureBuffer>());
    CaseOutcome outcome = run_case_body(descriptor, context);
    EXPECT_EQ(outcome.status, table[i].status) << "row " << i;
    EXPECT_EQ(outcome.message, table[i].message) << "row " << i;
    if (outcome.status == CaseStatus::failed) {
      // The report went where the case's output goes, at the moment of failure.
      EXPECT_NE(context->capture->contents().find(outcome.failure), std::string::npos) << "row " << i;
      // Placed where the check failed, or else where the case's name stands.
      std::string heading = outcome.failure.substr(0, outcome.failure.find('\n'));
      EXPECT_TRUE(heading.starts_with("tests/unit/runner/case_body_test.cpp:")) << heading;
      EXPECT_TRUE(heading.ends_with(": failure in some_case")) << heading;
      // Failures from check and check_ne carry the place of the call in this file, which moves
      // with every edit, so only the start and end of their heading are tested. The other endings
      // fall back to the descriptor's place, which is exact.
      if (table[i].body != check_fails && table[i].body != values_equal) {
        EXPECT_EQ(heading, "tests/unit/runner/case_body_test.cpp:7:3: failure in some_case");
      }
    }
  }
}

TEST(CaseBody, FailureReportNamesCaseAndPlace) {
  auto context = std::make_shared<ThreadContext>("broker_survives_brain_kill_and_respawns_it", nullptr);
  // Makes the context current for this thread; fail() takes no case name and finds it there.
  ThreadContextScope scope(context);
  // The + 2 leads from this line to the fail() call below. A line added or removed between them
  // breaks the test.
  const std::string place = "tests/unit/runner/case_body_test.cpp:" + std::to_string(__LINE__ + 2) + ":";
  try {
    fail("supervisor did not respawn the brain");
    FAIL() << "fail() returned";
  } catch (const CaseFailure& failure) {
    // The place first, as compilers write it, so that editors and CI logs link it.
    std::string report = failure.report();
    EXPECT_TRUE(report.starts_with(place)) << report;
    EXPECT_TRUE(report.ends_with(": failure in broker_survives_brain_kill_and_respawns_it\n"
                                 "supervisor did not respawn the brain\n"))
        << report;
    EXPECT_EQ(failure.message(), "supervisor did not respawn the brain");
  }
}

TEST(CaseBody, RequireShowsMessageThenError) {
  // The error's three parts come out as "posix_spawn /x: Permission denied (os error 13)", after
  // the caller's message and a colon.
  std::expected<int, common::Error> refused = std::unexpected(common::Error{13, "posix_spawn /x", "Permission denied"});
  try {
    require(refused, "spawn kyr daemon run");
    FAIL() << "require() returned";
  } catch (const CaseFailure& failure) {
    EXPECT_EQ(failure.message(), "spawn kyr daemon run: posix_spawn /x: Permission denied (os error 13)");
    // Outside any case the report names none.
    EXPECT_TRUE(std::string(failure.report())
                    .ends_with(": failure\nspawn kyr daemon run: posix_spawn /x: Permission denied (os error 13)\n"))
        << failure.report();
  }
  try {
    // Without a message of the caller's, a standard text takes its place before the error.
    require(refused);
    FAIL() << "require() returned";
  } catch (const CaseFailure& failure) {
    EXPECT_EQ(failure.message(), "required operation failed: posix_spawn /x: Permission denied (os error 13)");
  }
  // On success require() hands back the contained value and the message goes unused.
  EXPECT_EQ(require(std::expected<int, common::Error>(5), "never shown"), 5);
}

}  // namespace
}  // namespace runner
