#include "kyr/cli.hpp"

#include <charconv>

#include "common/text.hpp"

namespace kyr {

namespace {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// Absolute as the platform reads paths, also in the Windows form that hands
// the rest of the path to the file system unparsed: "\\?\C:\..." and
// "\\?\UNC\server\share\...", which std::filesystem does not take for
// absolute. What follows the prefix must itself be absolute and start with a
// drive or server, so on POSIX, where no path has those, it stays refused.
// Compared in the system's own form: converted to text, a Windows name
// holding a lone surrogate would throw.
bool is_absolute_home(const std::filesystem::path& home) {
  using Native = std::filesystem::path::string_type;
  if (home.is_absolute()) return true;
  const Native& text = home.native();
  const Native prefix = std::filesystem::path("\\\\?\\").native();
  if (!text.starts_with(prefix)) return false;
  Native rest = text.substr(prefix.size());
  const Native unc = std::filesystem::path("UNC\\").native();
  if (rest.starts_with(unc)) rest = std::filesystem::path("\\\\").native() + rest.substr(unc.size());
  const std::filesystem::path unprefixed(rest);
  return unprefixed.has_root_name() && unprefixed.is_absolute();
}

}  // namespace

std::expected<Invocation, std::string> parse_command_line(std::span<const std::string_view> args) {
  if (args.empty()) return std::unexpected(std::string("missing command"));
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
    return Invocation{Action::help};
  }
  if (args[0] == brain_argument) {
    std::optional<std::uint32_t> parent = args.size() == 2 ? parse_pid(args[1]) : std::nullopt;
    if (!parent) return std::unexpected(std::string("internal command used wrongly"));
    return Invocation{Action::brain, *parent};
  }
  if (args[0] != "daemon") return std::unexpected("unknown command '" + std::string(args[0]) + "'");
  if (args.size() < 2) return std::unexpected(std::string("missing daemon command"));
  Invocation invocation;
  if (args[1] == "run") {
    invocation.action = Action::run;
  } else if (args[1] == "status") {
    invocation.action = Action::status;
  } else {
    return std::unexpected("unknown daemon command '" + std::string(args[1]) + "'");
  }
  if (args.size() > 2) return std::unexpected("unexpected argument '" + std::string(args[2]) + "'");
  return invocation;
}

std::string_view usage_text() {
  return "usage: kyr daemon run      run the daemon of $KYR_HOME in the foreground\n"
         "       kyr daemon status   ask the daemon of $KYR_HOME how it is\n"
         "KYR_HOME names an existing directory by its absolute path; KYR_LOG=1 logs events to stderr.\n"
         "status exits 0 when the daemon answers, 3 when none runs, 4 when it does not answer,\n"
         "1 when it cannot ask (the failed call is named), 2 when KYR_HOME is wrong.\n";
}

std::expected<std::filesystem::path, std::string> home_from_variable(const std::optional<std::string>& value) {
  // Read as UTF-8 explicitly: from a plain char string, Windows paths take the ANSI code page.
  if (!value) return home_from_path(std::nullopt);
  return home_from_path(common::path_from_utf8(*value));
}

std::expected<std::filesystem::path, std::string> home_from_path(const std::optional<std::filesystem::path>& value) {
  if (!value) return std::unexpected(std::string("KYR_HOME is not set"));
  if (value->empty()) return std::unexpected(std::string("KYR_HOME is empty"));
  if (!is_absolute_home(*value)) {
    return std::unexpected("KYR_HOME must be an absolute path, not '" + common::path_to_utf8(*value) + "'");
  }
  return *value;
}

bool log_requested(const std::optional<std::string>& value) {
  return value && !value->empty() && *value != "0";
}

}  // namespace kyr
