// taskkill's report: the words, the stream and the exit status for each
// outcome, the same on every platform.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/taskkill/options.hpp"
#include "tools/taskkill/report.hpp"

namespace taskkill {
namespace {

// One outcome passed to report_lines with the force flag, then what must come back: whether the
// line is marked as an error, and its exact text.
struct Row {
  Outcome outcome;
  bool force;
  bool error;
  std::string text;
};

// Each row passes "0042" as the pid typed by the user. Only the not_found line repeats it as
// typed; the others print the number from the outcome. The second field of an outcome is the
// parent: 0 is a real one and is printed, while nullopt leaves the words in brackets out.
TEST(TaskkillReport, EachOutcomeHasItsLineAndStream) {
  // Compared character for character, so the wording here must follow the report's exactly.
  const std::string critical = " could not be terminated.\nReason: This is critical system process.";
  const Row rows[] = {
      {{42, std::nullopt, Fate::ended, {}}, true, false, "SUCCESS: The process with PID 42 has been terminated."},
      {{42, 7, Fate::ended, {}}, true, false,
       "SUCCESS: The process with PID 42 (child process of PID 7) has been terminated."},
      {{42, std::nullopt, Fate::ended, {}}, false, false, "SUCCESS: Sent termination signal to the process with PID 42."},
      {{42, std::nullopt, Fate::not_found, {}}, true, true, "ERROR: The process \"0042\" not found."},
      {{1, 0, Fate::critical, {}}, true, true, "ERROR: The process with PID 1 (child process of PID 0)" + critical},
      {{9, std::nullopt, Fate::itself, {}}, true, true,
       "ERROR: The process with PID 9 could not be terminated.\nReason: This is the taskkill process itself."},
      {{5, 3, Fate::not_forced, {}}, false, true,
       "ERROR: The process with PID 5 (child process of PID 3) could not be terminated.\n"
       "Reason: This process can only be terminated forcefully (with /F option)."},
      {{5, std::nullopt, Fate::failed, "Access is denied."}, true, true,
       "ERROR: The process with PID 5 could not be terminated.\nReason: Access is denied."},
  };
  for (const Row& row : rows) {
    const auto lines = report_lines({row.outcome}, "0042", row.force);
    // ASSERT stops the test before lines[0] is read from an empty result. A refusal and its reason
    // count as one entry, although the text holds a line break.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].error, row.error) << row.text;
    EXPECT_EQ(lines[0].text, row.text);
  }
}

// A failure between two successes still decides the status, so a later success must not overwrite
// it. A process that was not found is checked against a status constant of its own.
TEST(TaskkillReport, TheExitStatusIsTheWorstOutcome) {
  const Outcome ended{1, std::nullopt, Fate::ended, {}};
  const Outcome failed{2, std::nullopt, Fate::failed, "Access is denied."};
  const Outcome refused{3, std::nullopt, Fate::critical, {}};
  EXPECT_EQ(exit_status({}), exit_success);  // a tree walk cut short before its root
  EXPECT_EQ(exit_status({ended, ended}), exit_success);
  EXPECT_EQ(exit_status({ended, failed, ended}), exit_failure);
  EXPECT_EQ(exit_status({refused}), exit_failure);
  EXPECT_EQ(exit_status({{4, std::nullopt, Fate::not_found, {}}}), exit_not_found);
}

// The pids run 3, 2, 1, children before parents, so sorting by pid would break the test. The
// refusal in the middle must not stop the lines after it. The space after "PID 3" keeps the prefix
// from matching a pid such as 30.
TEST(TaskkillReport, ATreeIsReportedInTheOrderGiven) {
  const auto lines = report_lines({{3, 2, Fate::ended, {}}, {2, 1, Fate::critical, {}}, {1, 0, Fate::ended, {}}},
                                  "1", true);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].text.starts_with("SUCCESS: The process with PID 3 "));
  EXPECT_TRUE(lines[1].error);
  EXPECT_TRUE(lines[2].text.starts_with("SUCCESS: The process with PID 1 "));
}

}  // namespace
}  // namespace taskkill
