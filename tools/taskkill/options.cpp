/*
 * Reads a taskkill command line and words its answers, without touching a process. Parsing yields
 * either the options or a finished error text, and it keeps each pid as the text that was written.
 * That text is turned into a number separately, against a range the caller supplies, so a
 * malformed pid is no syntax error and can be quoted back unchanged. The texts built here end
 * without a newline.
 */
#include "tools/taskkill/options.hpp"

#include <algorithm>
#include <cctype>

namespace taskkill {

namespace {

constexpr std::string_view usage_hint = "Type \"TASKKILL /?\" for usage.";

std::string syntax_error(const std::string& first_line) { return first_line + "\n" + std::string(usage_hint); }

// A lone "/" or "-" is no option, so whatever passes has at least one character after the prefix.
bool is_option(std::string_view arg) { return arg.size() > 1 && (arg.front() == '/' || arg.front() == '-'); }

// Skips the first character unseen, so arg must not be empty; callers ask is_option first. Both
// lengths must agree: "-pid" matches PID, "/PI" does not.
bool names(std::string_view arg, std::string_view option) {
  std::string_view name = arg.substr(1);
  return std::equal(name.begin(), name.end(), option.begin(), option.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

std::string parent_part(std::optional<std::uint32_t> parent) {
  return parent ? " (child process of PID " + std::to_string(*parent) + ")" : std::string();
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  // Help counts only as the sole argument. In "/? /F" the "/?" reaches the loop and is reported as
  // an invalid argument.
  if (args.size() == 1 && is_option(args[0]) && names(args[0], "?")) {
    options.help = true;
    return options;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!is_option(arg)) return std::unexpected(syntax_error("ERROR: Invalid argument/option - '" + std::string(arg) + "'."));
    if (names(arg, "PID")) {
      // A following option is no value; a following "-5" is one, and names no process.
      if (i + 1 == args.size() || args[i + 1].starts_with('/')) {
        return std::unexpected(syntax_error("ERROR: Invalid syntax. Value expected for '" + std::string(arg) + "'."));
      }
      // Steps over the value, so the loop does not read it as an option. Repeated /PID options add
      // up in the order given, duplicates included.
      options.pids.emplace_back(args[++i]);
    } else if (names(arg, "F") || names(arg, "T")) {
      // A reference, so that the check for a repeat and the setting below serve both options: "/F
      // /f" is refused, "/F /T" is not.
      bool& flag = names(arg, "F") ? options.force : options.tree;
      if (flag) {
        return std::unexpected(syntax_error("ERROR: Invalid syntax. '" + std::string(arg) +
                                            "' option is not allowed more than '1' time(s)."));
      }
      flag = true;
    } else {
      return std::unexpected(syntax_error("ERROR: Invalid argument/option - '" + std::string(arg) + "'."));
    }
  }
  if (options.pids.empty()) {
    return std::unexpected(syntax_error("ERROR: Invalid syntax. Neither /FI nor /PID nor /IM were specified."));
  }
  return options;
}

// Accepts plain decimal digits only, so signs and spaces give no pid. The range includes first and
// excludes limit: with 1 and 100, "99" and "007" pass, while "100" is refused at its third digit.
std::optional<std::uint32_t> target_pid(std::string_view text, PidRange range) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value >= range.limit) return std::nullopt;  // checked per digit, so no overflow either
  }
  // The lower bound has to wait for the last digit: with first at 10, "12" is still 1 after one
  // digit.
  if (value < range.first) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string usage_text() {
  return "TASKKILL /PID processid [/PID processid ...] [/F] [/T]\n"
         "\n"
         "Description:\n"
         "    Ends one or more processes by process id.\n"
         "\n"
         "Parameter List:\n"
         "    /PID   processid   The process id of a process to end.\n"
         "    /F                 Ends the processes forcefully (SIGKILL; otherwise SIGTERM).\n"
         "    /T                 Ends the process and every process started by it, and by those.\n"
         "    /?                 Shows this help.";
}

std::string not_found_line(std::string_view as_written) {
  return "ERROR: The process \"" + std::string(as_written) + "\" not found.";
}

std::string success_line(bool force, std::uint32_t pid, std::optional<std::uint32_t> parent) {
  if (force) {
    return "SUCCESS: The process with PID " + std::to_string(pid) + parent_part(parent) + " has been terminated.";
  }
  return "SUCCESS: Sent termination signal to the process with PID " + std::to_string(pid) + parent_part(parent) + ".";
}

std::string failure_lines(std::uint32_t pid, std::optional<std::uint32_t> parent, std::string_view reason) {
  return "ERROR: The process with PID " + std::to_string(pid) + parent_part(parent) +
         " could not be terminated.\nReason: " + std::string(reason);
}

}  // namespace taskkill
