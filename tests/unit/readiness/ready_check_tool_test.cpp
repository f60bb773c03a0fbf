// The ready_check executable as a daemon author runs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness/process.hpp"
#include "support/temp_dir.hpp"

namespace {

struct ToolRun {
  std::string out;
  std::string err;
  harness::ExitCode exit_code = 0;
};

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
  const std::string good = dir.write("good.ready", "{\"pid\": 4294967303}\n").string();
  const std::string bad = dir.write("bad.ready", "{\"pid\": -1}").string();
  const std::string missing = (dir.path() / "missing.ready").string();

  const ToolRun all_good = run_ready_check({good, good});
  EXPECT_EQ(all_good.out, good + ": pid 7\n" + good + ": pid 7\n");
  EXPECT_EQ(all_good.err, "");
  EXPECT_EQ(all_good.exit_code, 0u);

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

}  // namespace
