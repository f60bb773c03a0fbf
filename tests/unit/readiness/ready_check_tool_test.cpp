// The ready_check executable as a daemon author runs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "harness/process/process.hpp"
#include "harness/readiness/ready_check/ready_check.hpp"
#include "support/temp_dir.hpp"

namespace {

// Runs the ready_check executable as a child process and checks its output, error text and exit
// status for good, bad and absent files, for no arguments and for help. Each child run is gathered
// into a ToolRun for the tests to compare. The last test also calls ready_check::run in this
// process and holds its help text against the executable's.
struct ToolRun {
  std::string out;
  std::string err;
  harness::ExitCode exit_code = 0;
};

// A run that cannot start is recorded as a failure without ending the test: the caller goes on
// with empty texts and exit code 0.
ToolRun run_ready_check(std::vector<std::string> args) {
  auto result = harness::run_to_completion(harness::Command{READY_CHECK_EXE, std::move(args), {}});
  if (!result) {
    ADD_FAILURE() << "cannot run ready_check: " << result.error().describe();
    return {};
  }
  // Windows writes its line ends as CR LF.
  std::erase(result->out, '\r');
  std::erase(result->err, '\r');
  return {result->out, result->err, result->exit_code};
}

TEST(ReadyCheckTool, OneLinePerFileAndTheStatusOfTheWorst) {
  test_support::TempDir dir;
  // 4294967303 is 2^32 + 7, so its low 32 bits give the pid 7 expected below.
  const std::string good = dir.write("good.ready", "{\"pid\": 4294967303}\n").string();
  const std::string bad = dir.write("bad.ready", "{\"pid\": -1}").string();
  const std::string missing = (dir.path() / "missing.ready").string();

  const ToolRun all_good = run_ready_check({good, good});
  EXPECT_EQ(all_good.out, good + ": pid 7\n" + good + ": pid 7\n");
  EXPECT_EQ(all_good.err, "");
  EXPECT_EQ(all_good.exit_code, 0u);

  // A failing file comes first, so the lines after it show that a miss does not end the run.
  const ToolRun mixed = run_ready_check({bad, good, missing});
  EXPECT_EQ(mixed.out, bad + ": no pid\n" + good + ": pid 7\n" + missing + ": no pid\n");
  EXPECT_EQ(mixed.err, "");
  EXPECT_EQ(mixed.exit_code, 1u);
}

TEST(ReadyCheckTool, NoFileIsAUsageError) {
  const ToolRun run = run_ready_check({});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "usage: ready_check FILE...\n");
  EXPECT_EQ(run.exit_code, 2u);
}

// --help is a request, not a file of that name; after "--" it is a file again.
TEST(ReadyCheckTool, HelpPrintsTheUsageUnlessItFollowsTheEndOfOptions) {
  const ToolRun help = run_ready_check({"--help"});
  EXPECT_TRUE(help.out.starts_with("usage: ready_check FILE...\n")) << help.out;
  EXPECT_NE(help.out.find("Exit status: 0 when every file names a pid"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.exit_code, 0u);

  struct Row {
    std::vector<std::string> args;
    std::string out;  // "usage": the usage text
    int status;
  };
  const Row rows[] = {
      {{"-h"}, "usage", 0},
      {{"a.ready", "--help"}, "usage", 0},
      {{"--", "--help"}, "--help: no pid\n", 1},  // no such file here
      {{"--"}, "", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    std::ostringstream out, err;
    const int status = ready_check::run(row.args, out, err);
    EXPECT_EQ(status, row.status);
    if (row.out == "usage") {
      // help.out has lost its carriage returns, so it can equal string stream text on Windows too.
      EXPECT_EQ(out.str(), help.out);
    } else {
      EXPECT_EQ(out.str(), row.out);
    }
  }
}

}  // namespace
