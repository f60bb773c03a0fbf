#pragma once

// What a `kyr` command line asks for, and the checks on KYR_HOME that need no
// OS call. Portable: both platform layers share it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kyr {

// Exit statuses. 3 and 4 are the codes users know from the status commands of
// other service managers (LSB: "not running", "status unknown").
inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;  // also the broker's status when its home has gone
inline constexpr int exit_usage = 2;
inline constexpr int exit_not_running = 3;
inline constexpr int exit_unresponsive = 4;

// The argument by which the broker starts a brain: `kyr __brain <broker pid>`.
inline constexpr std::string_view brain_argument = "__brain";

enum class Action { run, status, brain, help };

struct Invocation {
  Action action = Action::help;
  std::uint32_t broker_pid = 0;  // Action::brain: the parent the brain must have
};

// Parses the arguments after the program name. The error is a one-line reason;
// the caller prints it with the usage text.
std::expected<Invocation, std::string> parse_command_line(std::span<const std::string_view> args);

std::string_view usage_text();

// The home directory named by the value of KYR_HOME (nullopt: not set), or a
// one-line reason why it cannot be one. Only what needs no OS call is checked
// here (set, not empty, absolute); the platform layer checks that it exists.
std::expected<std::filesystem::path, std::string> home_from_variable(const std::optional<std::string>& value);
// The same for the value as the system holds it (common::environment_path),
// which on Windows may be no valid text at all (a lone surrogate).
std::expected<std::filesystem::path, std::string> home_from_path(const std::optional<std::filesystem::path>& value);

// True when the value of KYR_LOG asks for the event log: set, and neither empty nor "0".
bool log_requested(const std::optional<std::string>& value);

}  // namespace kyr
