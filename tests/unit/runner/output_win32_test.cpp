// The runner's console writer on Windows, on pipes: the UTF-8 bytes as they
// are. (The console side, UTF-16 through WriteConsoleW, needs a terminal under
// Wine: on_terminal.py.)

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "common/wide.hpp"
#include "harness/process.hpp"

namespace {

const std::string unicode_line = "caf\u00e9 \u2014 \U0001F600 done\n";

std::string beside_this_test(const wchar_t* file_name) {
  const std::filesystem::path folder = common::executable_path().value_or(std::filesystem::path()).parent_path();
  return common::narrow((folder / file_name).native());
}

// The report and the case's own line, through a pipe: the bytes arrive as
// the program wrote them, with and without capture.
TEST(OutputWin32, APipeGetsTheUtf8Bytes) {
  const std::string fixture = beside_this_test(L"runner_fixture.exe");
  for (const std::vector<std::string>& options : {std::vector<std::string>{"--nocapture"},
                                                   std::vector<std::string>{"--show-output"}}) {
    std::vector<std::string> args = {"--exact", "print_unicode"};
    args.insert(args.end(), options.begin(), options.end());
    auto result = harness::run_to_completion(harness::Command{fixture, args, {}});
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_EQ(result->exit_code, 0u) << result->out << result->err;
    EXPECT_NE(result->out.find("\n" + unicode_line), std::string::npos) << result->out;
    EXPECT_EQ(result->out.find('\r'), std::string::npos) << "no newline translation on the way";
  }
}

}  // namespace
