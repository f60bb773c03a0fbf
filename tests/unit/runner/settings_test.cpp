/*
 * Table-driven tests that pin down how command-line arguments become a Settings value, how the
 * help text is laid out, and how the worker count and the use of colour are decided.
 * parse_settings yields either a Settings or an error message, so accepted and refused arguments
 * have a table each. The worker count and colour tests fill in one Settings field by hand and pass
 * the environment, the processor count and the terminal state as plain arguments, so they set
 * nothing in the test process. Each row starts from a fresh Settings, so rows do not depend on
 * their order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runner/settings.hpp"

namespace runner {
namespace {

// A row spells out only the fields its arguments change. Whole Settings objects are compared
// afterwards, so an option that also touches a field the row does not mention fails too.
struct Accepted {
  std::vector<std::string> args;
  std::function<void(Settings&)> expect;  // applied to the defaults
};

TEST(Settings, ArgumentsMapToTheirEffects) {
  // The empty first row checks that no arguments means the defaults. A value may follow as the
  // next argument or after '=', and the short -j also takes it attached. Repeated --skip values
  // add up, in order. A seed turns shuffling on by itself, and 18446744073709551615 is 2^64 - 1,
  // the largest value 64 unsigned bits hold.
  const std::vector<Accepted> table = {
      {{}, [](Settings&) {}},
      {{"broker", "seed"}, [](Settings& s) { s.filters = {"broker", "seed"}; }},
      {{"--exact", "broker"}, [](Settings& s) { s.exact = true, s.filters = {"broker"}; }},
      {{"--skip", "a", "--skip=b"}, [](Settings& s) { s.skip = {"a", "b"}; }},
      {{"--list"}, [](Settings& s) { s.list = true; }},
      {{"--ignored"}, [](Settings& s) { s.ignored = IgnoredCases::run_only; }},
      {{"--include-ignored"}, [](Settings& s) { s.ignored = IgnoredCases::run_too; }},
      {{"--test-threads", "3"}, [](Settings& s) { s.test_threads = 3; }},
      {{"--test-threads=4"}, [](Settings& s) { s.test_threads = 4; }},
      {{"-j", "2"}, [](Settings& s) { s.test_threads = 2; }},
      {{"-j7"}, [](Settings& s) { s.test_threads = 7; }},
      {{"--nocapture"}, [](Settings& s) { s.capture = false; }},
      {{"--no-capture"}, [](Settings& s) { s.capture = false; }},
      {{"--show-output"}, [](Settings& s) { s.show_output = true; }},
      {{"--color", "always"}, [](Settings& s) { s.color = ColorChoice::always; }},
      {{"--color=never"}, [](Settings& s) { s.color = ColorChoice::never; }},
      {{"--format", "terse"}, [](Settings& s) { s.format = ReportFormat::terse; }},
      {{"--format=json"}, [](Settings& s) { s.format = ReportFormat::json; }},
      {{"--format", "junit"}, [](Settings& s) { s.format = ReportFormat::junit; }},
      {{"--list", "--format", "json"}, [](Settings& s) { s.list = true, s.format = ReportFormat::json; }},
      {{"--format", "json", "--logfile", "report.jsonl"},
       [](Settings& s) { s.format = ReportFormat::json, s.logfile = "report.jsonl"; }},
      {{"--junit=out/report.xml"}, [](Settings& s) { s.junit = "out/report.xml"; }},
      {{"--list", "--logfile", "cases.txt"}, [](Settings& s) { s.list = true, s.logfile = "cases.txt"; }},
      {{"--shuffle"}, [](Settings& s) { s.shuffle = true; }},
      {{"--shuffle-seed", "18446744073709551615"},
       [](Settings& s) { s.shuffle = true, s.shuffle_seed = 18446744073709551615ULL; }},
      {{"--help"}, [](Settings& s) { s.help = true; }},
      {{"-h"}, [](Settings& s) { s.help = true; }},
      // Everything after "--" is a filter, and so is a lone "-".
      {{"--", "--exact", "-"}, [](Settings& s) { s.filters = {"--exact", "-"}; }},
      {{"-"}, [](Settings& s) { s.filters = {"-"}; }},
  };
  for (const Accepted& row : table) {
    Settings expected;
    row.expect(expected);
    auto parsed = parse_settings(row.args);
    // Reading the value of a failed parse would be undefined, so this must be an ASSERT, which
    // leaves the test at the first refused row. The streamed parsed.error() is evaluated only on
    // failure, when there is an error to read.
    ASSERT_TRUE(parsed.has_value()) << ::testing::PrintToString(row.args) << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << ::testing::PrintToString(row.args);
  }
}

// Messages are compared in full, so any change of wording in the parser has to be made here as
// well.
TEST(Settings, RefusedArgumentsNameTheProblem) {
  // Errors quote the option as it was typed: '-j' and '--test-threads' are one option, and giving
  // both is reported under the second spelling. The argument after -j is taken as its value even
  // when it starts with a dash, hence "invalid value '-1'" and not an unknown option.
  // "--test-threads=" has a value, the empty one, so it is invalid where a bare "--format" is
  // missing its value. Short flags do not combine: "-hv" is unknown as a whole.
  const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-hv"}, "unknown option '-hv'"},
      {{"--format"}, "option '--format' needs a value"},
      {{"--skip"}, "option '--skip' needs a value"},
      {{"--format", "xml"}, "invalid value 'xml' for '--format': expected pretty, terse, json or junit"},
      {{"--color", "sometimes"}, "invalid value 'sometimes' for '--color': expected auto, always or never"},
      {{"--test-threads", "0"}, "invalid value '0' for '--test-threads': expected a positive integer"},
      {{"-j", "-1"}, "invalid value '-1' for '-j': expected a positive integer"},
      {{"-j", "two"}, "invalid value 'two' for '-j': expected a positive integer"},
      {{"-j", " 2"}, "invalid value ' 2' for '-j': expected a positive integer"},
      {{"-j", "99999999999999999999999"},
       "invalid value '99999999999999999999999' for '-j': expected a positive integer"},
      {{"--test-threads="}, "invalid value '' for '--test-threads': expected a positive integer"},
      {{"--shuffle-seed", "x"}, "invalid value 'x' for '--shuffle-seed': expected an unsigned integer"},
      {{"--exact=yes"}, "option '--exact' takes no value"},
      {{"--format", "json", "--format", "terse"}, "option '--format' given more than once"},
      {{"-j", "2", "--test-threads", "2"}, "option '--test-threads' given more than once"},
      {{"--ignored", "--include-ignored"}, "'--ignored' and '--include-ignored' cannot be used together"},
      {{"--list", "--format", "junit"}, "'--list' cannot be used with '--format junit'"},
      {{"--list", "--junit", "x.xml"}, "'--list' cannot be used with '--junit'"},
      {{"--logfile", "a", "--logfile", "b"}, "option '--logfile' given more than once"},
      {{"--junit"}, "option '--junit' needs a value"},
  };
  for (const auto& [args, message] : table) {
    auto parsed = parse_settings(args);
    // error() may only be read when there is no value, so an accepted row ends the test here.
    ASSERT_FALSE(parsed.has_value()) << ::testing::PrintToString(args);
    EXPECT_EQ(parsed.error(), message);
  }
}

// --help is written from the option table: short names first, a value's
// name after the option, the help in its column, wrapped to an 80-column
// terminal, and names too long for the column on a line of their own.
TEST(Settings, HelpIsLaidOutFromTheOptionTable) {
  const std::string usage = usage_text("brain_split");
  EXPECT_TRUE(usage.starts_with("Usage: brain_split [OPTIONS] [FILTER...]\n")) << usage;
  // The leading newline ties each piece to the start of a line. Help begins after 30 characters: "
  // -j, --test-threads N" takes 22 and is padded with 8 spaces, while "      --color
  // auto|always|never" takes 31, so its help moves to the next line, indented by 30.
  for (std::string_view shown : {
           "\n  -j, --test-threads N        run at most N tests at once",
           "\n      --skip PATTERN          leave out the tests",
           "\n      --nocapture             let tests write straight to the console\n"
           "                              (also --no-capture)\n",
           "\n      --color auto|always|never\n                              colour the pretty",
           "\n  -h, --help                  show this help\n",
       }) {
    EXPECT_NE(usage.find(shown), std::string::npos) << shown << "\nin:\n" << usage;
  }
  std::size_t start = 0;
  for (std::size_t end; (end = usage.find('\n', start)) != std::string::npos; start = end + 1) {
    // The newline at `end` is not counted, so a line may have at most 79 characters, which keeps
    // the last column of the terminal free.
    EXPECT_LT(end - start, 80u) << usage.substr(start, end - start);
  }
}

TEST(Settings, WorkerCountComesFromCommandLineThenEnvironmentThenProcessors) {
  struct Row {
    std::optional<std::size_t> command_line;
    std::optional<std::string_view> environment;
    // Zero stands for an unknown count, as std::thread::hardware_concurrency may return it, and
    // must still give one worker.
    unsigned processors;
    std::expected<std::size_t, std::string> expected;
  };
  const std::string refused = "invalid value '%' for BRAIN_SPLIT_TEST_THREADS: expected a positive integer";
  // Works on a copy, so the pattern can be filled in again for the next row: "2x" gives "invalid
  // value '2x' for BRAIN_SPLIT_TEST_THREADS: ...". The std::unexpected converts to the error side
  // of Row::expected.
  auto refusal = [&](std::string_view value) {
    std::string message = refused;
    message.replace(message.find('%'), 1, value);
    return std::unexpected(message);
  };
  // A variable set to the empty string is refused, unlike one that is not set (nullopt), which
  // falls through to the processor count.
  const std::vector<Row> table = {
      {std::nullopt, std::nullopt, 8, 8},
      {std::nullopt, std::nullopt, 0, 1},
      {std::nullopt, "3", 8, 3},
      {5, "3", 8, 5},
      // The command line wins, so a bad value in the environment is never read.
      {5, "junk", 8, 5},
      {std::nullopt, "0", 8, refusal("0")},
      {std::nullopt, "junk", 8, refusal("junk")},
      {std::nullopt, "", 8, refusal("")},
      {std::nullopt, "2x", 8, refusal("2x")},
  };
  for (const Row& row : table) {
    Settings settings;
    settings.test_threads = row.command_line;
    // Compares two std::expected objects, so one check covers both the counts and the refusals,
    // message included.
    EXPECT_EQ(worker_count(settings, row.environment, row.processors), row.expected)
        << "environment " << row.environment.value_or("(unset)");
  }
}

// Under auto: NO_COLOR says no above all, CLICOLOR_FORCE and FORCE_COLOR
// force it, and otherwise it takes a terminal that is not TERM=dumb.
TEST(Settings, ColourNeedsATerminalWithoutNoColorUnlessForced) {
  struct Row {
    ColorChoice choice;
    bool terminal;
    ColorEnvironment environment;
    bool expected;
  };
  using E = ColorEnvironment;
  // The rows fill ColorEnvironment by position, NO_COLOR first and TERM last with the two forcing
  // variables between them; the name keeps the gaps readable.
  const std::optional<std::string> unset;
  // An empty NO_COLOR or forcing variable counts as not set, and "0" in the second place does not
  // force. Forcing outweighs both a missing terminal and TERM=dumb, but not NO_COLOR. An explicit
  // always or never ignores the environment altogether.
  const std::vector<Row> table = {
      {ColorChoice::automatic, true, E{}, true},
      {ColorChoice::automatic, false, E{}, false},
      {ColorChoice::automatic, true, E{"1", unset, unset, unset}, false},
      {ColorChoice::automatic, true, E{"", unset, unset, unset}, true},
      {ColorChoice::automatic, true, E{unset, unset, unset, "dumb"}, false},
      {ColorChoice::automatic, true, E{unset, unset, unset, "xterm-256color"}, true},
      {ColorChoice::automatic, false, E{unset, "1", unset, unset}, true},
      {ColorChoice::automatic, false, E{unset, "0", unset, unset}, false},
      {ColorChoice::automatic, false, E{unset, "", unset, unset}, false},
      {ColorChoice::automatic, false, E{unset, unset, "1", unset}, true},
      {ColorChoice::automatic, false, E{unset, unset, "", unset}, false},
      {ColorChoice::automatic, false, E{unset, unset, "3", "dumb"}, true},
      {ColorChoice::automatic, false, E{"1", "1", "1", unset}, false},
      {ColorChoice::always, false, E{"1", unset, unset, "dumb"}, true},
      {ColorChoice::never, true, E{unset, "1", "1", unset}, false},
  };
  // Counts by index because the failure message names the row by its position, starting at 0.
  for (std::size_t i = 0; i < table.size(); ++i) {
    Settings settings;
    settings.color = table[i].choice;
    EXPECT_EQ(use_color(settings, table[i].terminal, table[i].environment), table[i].expected) << "row " << i;
  }
}

}  // namespace
}  // namespace runner
