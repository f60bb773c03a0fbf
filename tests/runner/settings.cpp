/*
 * Turns command-line arguments into Settings, derives the worker count and the use of colour from
 * them, and writes the help text. One option table feeds both the parser and the help, so a
 * spelling accepted by the one is shown by the other. The parser walks the arguments from left to
 * right, stops at the first error, and checks forbidden combinations after the last argument.
 * Errors come back as message text for the caller to print. Environment values are passed in as
 * parameters, so nothing here reads the environment itself.
 */
#include "runner/settings.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

namespace runner {

namespace {

// A new option needs an enumerator here, a row in option_specs and a case in apply; an option that
// sets two fields, as shuffle_seed does, handles both in its case.
enum class Option {
  exact, skip, list, ignored, include_ignored, test_threads, nocapture, show_output,
  color, format, logfile, junit, shuffle, shuffle_seed, quiet, unstable, report_time, help,
};

// Every option, once: the parser reads its spellings from here, and --help
// is written from it.
struct OptionSpec {
  Option option;
  std::string_view name;        // "--name"
  std::string_view short_name;  // "-j", or empty
  std::string_view alias;       // another long spelling, or empty
  // Steers the parser as well as the help: filling it in for a flag makes that flag consume the
  // next argument.
  std::string_view value;       // what the value is called in the help; empty: the option takes none
  std::string_view help;

  bool takes_value() const { return !value.empty(); }
  // Whole spellings only, so abbreviations do not match. The emptiness tests keep an empty
  // spelling from matching a row that has no short name or alias.
  bool spelled(std::string_view spelling) const {
    return spelling == name || (!short_name.empty() && spelling == short_name) ||
           (!alias.empty() && spelling == alias);
  }
};

// The help lists the options in this order. "-Z" stands in the name column because each row needs
// a name; its only accepted value doubles as the value's label.
constexpr std::array option_specs{
    OptionSpec{Option::exact, "--exact", "", "", "", "a FILTER or --skip PATTERN must equal the whole name"},
    OptionSpec{Option::skip, "--skip", "", "", "PATTERN",
               "leave out the tests whose names contain PATTERN (repeatable)"},
    OptionSpec{Option::list, "--list", "", "", "", "list the selected tests instead of running them"},
    OptionSpec{Option::ignored, "--ignored", "", "", "", "run only the tests marked ignored"},
    OptionSpec{Option::include_ignored, "--include-ignored", "", "", "", "run the tests marked ignored too"},
    OptionSpec{Option::test_threads, "--test-threads", "-j", "", "N",
               "run at most N tests at once (default: the value of BRAIN_SPLIT_TEST_THREADS, else the number of "
               "logical processors)"},
    OptionSpec{Option::nocapture, "--nocapture", "", "--no-capture", "", "let tests write straight to the console"},
    OptionSpec{Option::show_output, "--show-output", "", "", "", "show the captured output of passing tests too"},
    OptionSpec{Option::color, "--color", "", "", "auto|always|never",
               "colour the pretty and terse reports (auto: only on a terminal and without NO_COLOR)"},
    OptionSpec{Option::format, "--format", "", "", "pretty|terse|json|junit", "report format (default: pretty)"},
    OptionSpec{Option::logfile, "--logfile", "", "", "PATH",
               "write the report in the --format to PATH; the console gets the pretty report"},
    OptionSpec{Option::junit, "--junit", "", "", "PATH", "also write a JUnit document to PATH"},
    OptionSpec{Option::shuffle, "--shuffle", "", "", "", "run the tests in a random order; the seed is printed"},
    OptionSpec{Option::shuffle_seed, "--shuffle-seed", "", "", "N", "run the tests in the order that seed N gives"},
    OptionSpec{Option::quiet, "--quiet", "-q", "", "", "the terse report, unless --format names another"},
    OptionSpec{Option::unstable, "-Z", "", "", "unstable-options",
               "accepted for tools written for libtest; nothing here needs it"},
    OptionSpec{Option::report_time, "--report-time", "", "", "",
               "accepted for tools written for libtest; times are always reported"},
    OptionSpec{Option::help, "--help", "-h", "", "", "show this help"},
};

// The pointer leads into the constant table, so it stays valid for the whole run; null means the
// spelling is unknown.
const OptionSpec* find_option(std::string_view spelling) {
  auto it = std::find_if(option_specs.begin(), option_specs.end(),
                         [&](const OptionSpec& option_spec) { return option_spec.spelled(spelling); });
  return it == option_specs.end() ? nullptr : &*it;
}

// Digits only: no sign, no spaces, no exponent; overflow refused.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // from_chars alone would accept "12x" by stopping at the x, and leave the rest to the caller.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches overflow: for 64 bits, 18446744073709551615 passes and 18446744073709551616 gives
  // nullopt. Leading zeros are harmless, "007" is 7.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::size_t> parse_positive(std::string_view text) {
  std::optional<std::size_t> value = parse_unsigned<std::size_t>(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

// The name goes in as given: callers quote an option's spelling themselves, while worker_count
// passes its variable's name bare.
std::string invalid_value(std::string_view value, std::string_view name, std::string_view expected) {
  std::string message = "invalid value '";
  message += value;
  message += "' for ";
  message += name;
  message += ": expected ";
  message += expected;
  return message;
}

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// The spellings of an option that takes one of a few words, and what each means.
template <class T>
using Choice = std::pair<std::string_view, T>;

constexpr Choice<ColorChoice> color_choices[] = {
    {"auto", ColorChoice::automatic}, {"always", ColorChoice::always}, {"never", ColorChoice::never}};
constexpr Choice<ReportFormat> format_choices[] = {{"pretty", ReportFormat::pretty},
                                                   {"terse", ReportFormat::terse},
                                                   {"json", ReportFormat::json},
                                                   {"junit", ReportFormat::junit}};

// Sets `setting` to what `value` means among `choices`; otherwise the error
// names every word, "a, b or c".
template <class T, std::size_t N>
std::expected<void, std::string> choose(T& setting, std::string_view value, std::string_view name,
                                        const Choice<T> (&choices)[N]) {
  // The list grows while searching and is used only when nothing matches. For the three colours it
  // becomes "auto", then "auto, always", then "auto, always or never", since i + 1 == N holds at
  // the last word. On failure the setting keeps its old value.
  std::string words;
  for (std::size_t i = 0; i < N; ++i) {
    if (value == choices[i].first) {
      setting = choices[i].second;
      return {};
    }
    if (i > 0) words += i + 1 == N ? " or " : ", ";
    words += choices[i].first;
  }
  return std::unexpected(invalid_value(value, quoted(name), words));
}

// Applies one option; the error is the message.
std::expected<void, std::string> apply(Settings& settings, Option option, std::string_view name,
                                       std::string_view value) {
  // Flags may be repeated without effect, and each --skip adds a pattern. The name is the spelling
  // the user typed, so that a message about "-j" says "-j".
  switch (option) {
    case Option::exact: settings.exact = true; break;
    case Option::skip: settings.skip.emplace_back(value); break;
    case Option::list: settings.list = true; break;
    // Writes the same field as --include-ignored, so the later of the two would silently win;
    // check_combinations refuses the pair instead.
    case Option::ignored: settings.ignored = IgnoredCases::run_only; break;
    case Option::include_ignored: settings.ignored = IgnoredCases::run_too; break;
    case Option::nocapture: settings.capture = false; break;
    case Option::show_output: settings.show_output = true; break;
    case Option::shuffle: settings.shuffle = true; break;
    case Option::help: settings.help = true; break;
    case Option::quiet: settings.quiet = true; break;
    case Option::report_time: settings.report_time = true; break;
    case Option::unstable:
      // libtest's one -Z flag; any other is refused as libtest refuses it.
      if (value != "unstable-options") {
        return std::unexpected(invalid_value(value, quoted(name), "unstable-options"));
      }
      break;
    case Option::logfile: settings.logfile = std::string(value); break;
    case Option::junit: settings.junit = std::string(value); break;
    case Option::test_threads:
      // The parse result goes straight into the setting, and an empty one means the value was
      // refused. The half-filled Settings does not matter then, because the parser returns the
      // error in its place.
      settings.test_threads = parse_positive(value);
      if (!settings.test_threads) return std::unexpected(invalid_value(value, quoted(name), "a positive integer"));
      break;
    case Option::shuffle_seed:
      settings.shuffle_seed = parse_unsigned<std::uint64_t>(value);
      if (!settings.shuffle_seed) {
        return std::unexpected(invalid_value(value, quoted(name), "an unsigned integer"));
      }
      // A seed alone is enough to shuffle. The reverse case, --shuffle without a seed, leaves
      // shuffle_seed empty, and the run then picks one. Zero is a valid seed, unlike a thread
      // count of zero.
      settings.shuffle = true;
      break;
    case Option::color: return choose(settings.color, value, name, color_choices);
    case Option::format: return choose(settings.format, value, name, format_choices);
  }
  return {};
}

// An option argument split at its value: "--name=value", "-j4", or the name alone.
struct OptionArgument {
  std::string_view name;
  // Empty optional and empty text differ: "--skip" has nothing attached and takes the next
  // argument, while "--skip=" has an empty value attached and takes none.
  std::optional<std::string_view> attached;
};

// Expects at least two characters with a leading dash, which take has checked. Both parts are
// views into the argument.
OptionArgument split_option(std::string_view arg) {
  if (arg.starts_with("--")) {
    // Splits at the first equals sign only, so "--skip=a=b" gives the pattern "a=b".
    if (std::size_t equals = arg.find('='); equals != std::string_view::npos) {
      return {arg.substr(0, equals), arg.substr(equals + 1)};
    }
    return {arg, std::nullopt};
  }
  // "-j4": a short option with its value attached.
  if (arg.size() > 2) return {arg.substr(0, 2), arg.substr(2)};
  return {arg, std::nullopt};
}

// What the arguments told so far, one argument at a time.
class SettingsParser {
 public:
  // Keeps a view of the arguments, which must outlive the parser.
  explicit SettingsParser(std::span<const std::string> args) : args_(args) {}

  std::expected<Settings, std::string> parse() {
    while (next_ < args_.size()) {
      // next_ moves on before take runs, so that take_value finds the following argument there.
      // With "-j", "4", "net": next_ is 1 while "-j" is handled, take_value reads "4" and makes it
      // 2, and the loop goes on with "net" as a filter.
      if (auto taken = take(args_[next_++]); !taken) return std::unexpected(taken.error());
    }
    // Checked after the last argument, so the order in which options were given makes no
    // difference.
    if (auto checked = check_combinations(); !checked) return std::unexpected(checked.error());
    // libtest: --quiet gives the terse report unless --format names one.
    if (settings_.quiet && !format_seen_) settings_.format = ReportFormat::terse;
    // A plain return would copy the member. After the move the parser is used up, so parse is for
    // one call.
    return std::move(settings_);
  }

 private:
  std::expected<void, std::string> take(const std::string& arg) {
    // A lone "-" is an ordinary filter, as is everything after "--".
    if (only_filters_ || arg.size() < 2 || arg[0] != '-') {
      settings_.filters.push_back(arg);
      return {};
    }
    // Reached only for the first "--"; a second one meets only_filters_ above and becomes a
    // filter.
    if (arg == "--") {
      only_filters_ = true;
      return {};
    }
    return take_option(arg);
  }

  std::expected<void, std::string> take_option(std::string_view arg) {
    const OptionArgument given = split_option(arg);
    const OptionSpec* option_spec = find_option(given.name);
    // A short flag with text behind it, such as "-qx", is split into "-q" and "x" and reported
    // here as unknown in full. "--quiet=1" passes this test and gets the more exact "takes no
    // value" below.
    if (option_spec == nullptr || (!option_spec->takes_value() && given.attached && !arg.starts_with("--"))) {
      return std::unexpected("unknown option " + quoted(arg));
    }
    std::string_view value;
    if (option_spec->takes_value()) {
      auto found = take_value(*option_spec, given);
      if (!found) return std::unexpected(found.error());
      value = *found;
    } else if (given.attached) {
      return std::unexpected("option " + quoted(given.name) + " takes no value");
    }
    // These record what Settings cannot tell afterwards: an explicit "--format pretty" looks the
    // same as the default, yet must win over --quiet, and the two ignored options share one field.
    ignored_seen_ |= option_spec->option == Option::ignored;
    include_ignored_seen_ |= option_spec->option == Option::include_ignored;
    format_seen_ |= option_spec->option == Option::format;
    return apply(settings_, option_spec->option, given.name, value);
  }

  // The value attached or the next argument; every option but --skip at most once.
  std::expected<std::string_view, std::string> take_value(const OptionSpec& option_spec, const OptionArgument& given) {
    std::string_view value;
    if (given.attached) {
      value = *given.attached;
    } else if (next_ < args_.size()) {
      // Taken as it is, even with a leading dash: "--skip --list" leaves out names containing
      // "--list" and does not list.
      value = args_[next_++];
    } else {
      return std::unexpected("option " + quoted(given.name) + " needs a value");
    }
    // -Z may be repeated as well; apply accepts a single value for it, so a repeat changes
    // nothing.
    if (option_spec.option != Option::skip && option_spec.option != Option::unstable) {
      // Compares the option, not its spelling, so "-j 2 --test-threads 4" is refused too, under
      // the spelling that came second.
      if (std::find(valued_seen_.begin(), valued_seen_.end(), option_spec.option) != valued_seen_.end()) {
        return std::unexpected("option " + quoted(given.name) + " given more than once");
      }
      valued_seen_.push_back(option_spec.option);
    }
    return value;
  }

  std::expected<void, std::string> check_combinations() const {
    if (ignored_seen_ && include_ignored_seen_) {
      return std::unexpected("'--ignored' and '--include-ignored' cannot be used together");
    }
    // Runs before --quiet is turned into the terse format, which is fine because just junit
    // matters here. Listing together with the other formats is allowed.
    if (settings_.list && settings_.format == ReportFormat::junit) {
      return std::unexpected("'--list' cannot be used with '--format junit'");
    }
    if (settings_.list && settings_.junit) return std::unexpected("'--list' cannot be used with '--junit'");
    return {};
  }

  std::span<const std::string> args_;
  // Index of the first argument not yet consumed; parse and take_value both advance it.
  std::size_t next_ = 0;
  Settings settings_;
  std::vector<Option> valued_seen_;
  bool ignored_seen_ = false;
  bool include_ignored_seen_ = false;
  bool format_seen_ = false;
  bool only_filters_ = false;
};

}  // namespace

// The arguments come without the program's name, which would otherwise be taken for a filter; run
// drops it before the call.
std::expected<Settings, std::string> parse_settings(std::span<const std::string> args) {
  return SettingsParser(args).parse();
}

std::expected<std::size_t, std::string> worker_count(const Settings& settings,
                                                     std::optional<std::string_view> environment_value,
                                                     unsigned processor_count) {
  // The option wins outright: the environment value is then not even parsed, so a malformed one
  // goes unnoticed.
  if (settings.test_threads) return *settings.test_threads;
  if (environment_value) {
    std::optional<std::size_t> count = parse_positive(*environment_value);
    // A malformed value such as "0" or "four" is an error and does not fall back to the processor
    // count, so a typing mistake cannot quietly change how many tests run at once.
    if (!count) {
      return std::unexpected(
          invalid_value(*environment_value, test_threads_variable, "a positive integer"));
    }
    return *count;
  }
  // The count may be 0 when the system cannot tell; one worker then still runs the tests.
  return processor_count == 0 ? 1 : processor_count;
}

// An unset TERM does not count as dumb. The status line relies on the same answer as the automatic
// colour.
bool is_dumb_terminal(const std::optional<std::string>& term) { return term && *term == "dumb"; }

// An explicit always or never settles it without a look at the environment or the terminal. For
// automatic the order of the tests is the precedence: NO_COLOR=1 with FORCE_COLOR=1 gives no
// colour, and FORCE_COLOR=1 alone gives colour even into a pipe.
bool use_color(const Settings& settings, bool stdout_is_terminal, const ColorEnvironment& environment) {
  switch (settings.color) {
    case ColorChoice::always: return true;
    case ColorChoice::never: return false;
    case ColorChoice::automatic: break;
  }
  auto holds_something = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  // NO_COLOR counts only when it holds something (no-color.org), and above
  // the variables that force colour: a person's "no" beats a tool's default.
  if (holds_something(environment.no_color)) return false;
  // bixense.com/clicolors: CLICOLOR_FORCE other than 0; force-color.org: FORCE_COLOR non-empty.
  if (holds_something(environment.clicolor_force) && *environment.clicolor_force != "0") return true;
  // Here "0" counts as set, unlike for CLICOLOR_FORCE above.
  if (holds_something(environment.force_color)) return true;
  // Nothing in the environment decided, so the terminal does.
  return stdout_is_terminal && !is_dumb_terminal(environment.term);
}

namespace {

// Where an option's help starts, and the widest line: an 80-column terminal
// shows every line whole.
constexpr std::size_t help_column = 30;
constexpr std::size_t line_width = 79;

// `text` in lines that start at the help column, broken between words.
void append_help(std::string& out, std::string_view text) {
  // Counts the characters already on the line; the caller must have filled it up to the help
  // column. Sizes are bytes, which equal columns as long as the help texts are plain ASCII.
  std::size_t column = help_column;
  bool first_word = true;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    // The 1 is the space before the word. At column 70 a word of 8 characters ends at 79 and
    // stays; one of 9 moves to the next line. The first word of a line is exempt, so an overlong
    // word gets a line to itself without an empty one before it.
    if (!first_word && column + 1 + word.size() > line_width) {
      out += "\n" + std::string(help_column, ' ');
      column = help_column;
      first_word = true;
    }
    if (!first_word) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first_word = false;
  }
  out += '\n';
}

// "  -j, --test-threads N        run at most N ...", or the names alone on
// their line when they reach the help column.
void append_option(std::string& out, const OptionSpec& option) {
  // The six spaces are as wide as "  -j, ", so the long names line up with or without a short one.
  std::string names = option.short_name.empty() ? "      " : "  " + std::string(option.short_name) + ", ";
  names += option.name;
  if (option.takes_value()) names += " " + std::string(option.value);
  out += names;
  // Leaves at least two spaces before the help, and keeps the subtraction from wrapping. "  -j,
  // --test-threads N" has 22 characters and gets 8 spaces; "      --color auto|always|never" has
  // 31, so its help starts on the next line.
  if (names.size() + 2 <= help_column) {
    out += std::string(help_column - names.size(), ' ');
  } else {
    out += "\n" + std::string(help_column, ' ');
  }
  append_help(out, option.help);
  // Has to follow append_help, whose closing newline puts this note on a line of its own.
  if (!option.alias.empty()) {
    out += std::string(help_column, ' ') + "(also " + std::string(option.alias) + ")\n";
  }
}

}  // namespace

// The program's name is inserted unchanged; run passes it already stripped of directories and
// ".exe".
std::string usage_text(std::string_view program) {
  std::string text = "Usage: ";
  text += program;
  text += " [OPTIONS] [FILTER...]\n\n"
          "Runs the tests whose names contain any FILTER (every test without a FILTER).\n\n"
          "Options:\n";
  for (const OptionSpec& option : option_specs) append_option(text, option);
  text += "\n"
          "Standard output is shared with the processes the tests start; --logfile and\n"
          "--junit give a report that nothing else writes to.\n\n"
          "Exit status: 0 when every test that ran passed (or none ran), 101 otherwise.\n";
  return text;
}

}  // namespace runner
