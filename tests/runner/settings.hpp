#pragma once

// The runner's settings: parsed from the command line (and, for the worker
// count, the environment). Pure functions, no OS calls.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

enum class ReportFormat { pretty, terse, json, junit };
enum class ColorChoice { automatic, always, never };
// Which cases marked ignore are run: none (reported as ignored), only those, or all.
enum class IgnoredCases { report, run_only, run_too };

inline constexpr std::string_view test_threads_variable = "BRAIN_SPLIT_TEST_THREADS";

struct Settings {
  std::vector<std::string> filters;
  bool exact = false;
  std::vector<std::string> skip;
  bool list = false;
  IgnoredCases ignored = IgnoredCases::report;
  std::optional<std::size_t> test_threads;  // from the command line
  bool capture = true;
  bool show_output = false;
  ColorChoice color = ColorChoice::automatic;
  ReportFormat format = ReportFormat::pretty;
  // The report in `format` goes to this file; the console gets the pretty one.
  std::optional<std::string> logfile;
  // A JUnit document goes to this file, whatever the console gets.
  std::optional<std::string> junit;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  bool help = false;
  // libtest's flags that tools pass, accepted for them: -q/--quiet (terse
  // unless --format says otherwise), -Z unstable-options, --report-time.
  bool quiet = false;
  bool report_time = false;

  bool operator==(const Settings&) const = default;
};

// Parses the arguments that follow the program's path. The error is the
// message for stderr, without a prefix.
std::expected<Settings, std::string> parse_settings(std::span<const std::string> args);

// The number of worker threads: the command line's count, else the
// environment variable's value (refused unless a positive integer), else the
// processor count (1 when it is 0).
std::expected<std::size_t, std::string> worker_count(const Settings& settings,
                                                     std::optional<std::string_view> environment_value,
                                                     unsigned processor_count);

// The variables that steer colour under --color auto, as read.
struct ColorEnvironment {
  std::optional<std::string> no_color;
  std::optional<std::string> clicolor_force;
  std::optional<std::string> force_color;
  std::optional<std::string> term;
};

// Decides colour: --color always/never; with auto, NO_COLOR (non-empty) says
// no, CLICOLOR_FORCE (other than 0) or FORCE_COLOR (non-empty) say yes, and
// otherwise a terminal that is not TERM=dumb.
bool use_color(const Settings& settings, bool stdout_is_terminal, const ColorEnvironment& environment);

// Whether TERM names a terminal that knows no escape sequences.
bool is_dumb_terminal(const std::optional<std::string>& term);

// The text printed for --help.
std::string usage_text(std::string_view program);

}  // namespace runner
