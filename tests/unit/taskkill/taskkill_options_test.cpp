// taskkill's command line and its refusal of values that name no process.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/taskkill/options.hpp"

namespace taskkill {
namespace {

// The arguments for parse_options and the options they must give. The pids stay text, because
// parsing does not judge them.
struct OptionsCase {
  std::vector<std::string_view> args;
  std::vector<std::string> pids;
  bool force = false;
  bool tree = false;
};

TEST(TaskkillOptions, AnyLetterCaseAnyOrderEitherPrefix) {
  // "-5" shows that a value after /PID may start with '-', although "-F" in that form is an option
  // elsewhere. A repeated /PID adds to the list in the order given.
  const OptionsCase cases[] = {
      {{"/PID", "42", "/F", "/T"}, {"42"}, true, true},
      {{"/t", "/f", "/pid", "42"}, {"42"}, true, true},
      {{"/Pid", "42"}, {"42"}, false, false},
      {{"-pid", "42", "-F"}, {"42"}, true, false},
      {{"/PID", "1", "/T", "/PID", "2"}, {"1", "2"}, false, true},
      {{"/PID", "-5"}, {"-5"}, false, false},  // a value, naming no process; judged later
  };
  for (const auto& c : cases) {
    auto options = parse_options(c.args);
    // The message reads the first two arguments, so each row needs at least two.
    ASSERT_TRUE(options.has_value()) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(options->pids, c.pids);
    EXPECT_EQ(options->force, c.force);
    EXPECT_EQ(options->tree, c.tree);
    EXPECT_FALSE(options->help);
  }
}

// The messages repeat an argument as typed, '/pid' or '/PID', while the check for repeats ignores
// case: "/F" then "/f" is one option given twice. "/?" is accepted alone, as the end of the test
// shows, but is an invalid argument after /PID.
TEST(TaskkillOptions, InvalidSyntaxNamesTheFault) {
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{}, "ERROR: Invalid syntax. Neither /FI nor /PID nor /IM were specified."},
      {{"/F", "/T"}, "ERROR: Invalid syntax. Neither /FI nor /PID nor /IM were specified."},
      {{"/PID"}, "ERROR: Invalid syntax. Value expected for '/PID'."},
      {{"/pid", "/F"}, "ERROR: Invalid syntax. Value expected for '/pid'."},
      {{"/PID", "1", "/F", "/f"}, "ERROR: Invalid syntax. '/f' option is not allowed more than '1' time(s)."},
      {{"/PID", "1", "/X"}, "ERROR: Invalid argument/option - '/X'."},
      {{"/IM", "kyr.exe"}, "ERROR: Invalid argument/option - '/IM'."},
      {{"42"}, "ERROR: Invalid argument/option - '42'."},
      {{"/PID", "1", "/?"}, "ERROR: Invalid argument/option - '/?'."},
  };
  for (const auto& [args, first_line] : cases) {
    auto options = parse_options(args);
    ASSERT_FALSE(options.has_value()) << first_line;
    // The table holds only the first line of each message; the usage hint that ends them all is
    // added here.
    EXPECT_EQ(options.error(), first_line + "\nType \"TASKKILL /?\" for usage.");
  }
  auto help = parse_options(std::vector<std::string_view>{"/?"});
  ASSERT_TRUE(help.has_value());
  EXPECT_TRUE(help->help);
}

TEST(TaskkillOptions, OnlyPidsInsideTheSystemRangeAreTargets) {
  // The first bound is included and the second is not: 32767 is a target, 32768 is not.
  constexpr PidRange posix{1, 32768};
  // The large values catch a parser that wraps round: 4294967296 is 2^32 and would become 0 in 32
  // bits, and 18446744073709551617 is 2^64 + 1 and would become 1 in 64 bits. Signs, spaces and
  // trailing letters are refused, but leading zeros are read as decimal.
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {"1", 1u},
      {"32767", 32767u},
      {"007", 7u},
      {"0", std::nullopt},           // kill(0) would hit our own process group
      {"4294967295", std::nullopt},  // as pid_t this is -1: every process
      {"4294967296", std::nullopt},
      {"18446744073709551617", std::nullopt},
      {"32768", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5x", std::nullopt},
      {"", std::nullopt},
  };
  // The quotes in the message make " 5" and the empty text visible when a row fails.
  for (const auto& [text, pid] : cases) EXPECT_EQ(target_pid(text, posix), pid) << "'" << text << "'";
  // Windows' idle process has pid 0: a target, to be refused as critical.
  EXPECT_EQ(target_pid("0", PidRange{0, std::uint64_t{1} << 32}), 0u);
  // The same text is refused under the posix range above; here it is 2^32 - 1, the last pid
  // inside. The bound is built in 64 bits because 2^32 does not fit in 32.
  EXPECT_EQ(target_pid("4294967295", PidRange{0, std::uint64_t{1} << 32}), 4294967295u);
}

// The first argument of success_line chooses the wording: true says terminated, false says that a
// signal was sent. not_found_line takes the pid as text, the other two as a number with an
// optional parent.
TEST(TaskkillOptions, ReportLinesReadLikeWindows) {
  EXPECT_EQ(not_found_line("4294967295"), "ERROR: The process \"4294967295\" not found.");
  EXPECT_EQ(success_line(true, 12, std::nullopt), "SUCCESS: The process with PID 12 has been terminated.");
  EXPECT_EQ(success_line(true, 13, 12u),
            "SUCCESS: The process with PID 13 (child process of PID 12) has been terminated.");
  EXPECT_EQ(success_line(false, 12, std::nullopt), "SUCCESS: Sent termination signal to the process with PID 12.");
  EXPECT_EQ(failure_lines(13, 12u, "Access is denied."),
            "ERROR: The process with PID 13 (child process of PID 12) could not be terminated.\n"
            "Reason: Access is denied.");
  EXPECT_EQ(failure_lines(1, std::nullopt, critical_reason),
            "ERROR: The process with PID 1 could not be terminated.\n"
            "Reason: This is critical system process.");
}

}  // namespace
}  // namespace taskkill
