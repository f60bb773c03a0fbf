#pragma once

// The command line and the texts of taskkill, as users of the Windows command
// know them: `taskkill /PID n [/F] [/T]`, options in any letter case and
// order, "/" or "-" before them. Portable: no OS calls.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace taskkill {

// Exit statuses of the Windows command.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;  // also invalid syntax
inline constexpr int exit_not_found = 128;

struct Options {
  std::vector<std::string> pids;  // each value of /PID, as written
  bool force = false;             // /F: SIGKILL; otherwise SIGTERM
  bool tree = false;              // /T: the process and all its descendants
  bool help = false;              // /?
};

// The options, or the complete message for invalid syntax (lines without the
// final line end), to be printed on stderr with exit_failure.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

// The pid that a /PID value names, or nullopt when it names no process that
// may be signalled: anything but decimal digits, 0, or a value not below
// `pid_limit` (the system's pid_max). Such a value must never reach kill():
// 4294967295 would become -1, "every process", and 0 "my process group".
std::optional<std::uint32_t> target_pid(std::string_view text, std::uint64_t pid_limit);

std::string usage_text();

// Lines of the report, without the line end.
std::string not_found_line(std::string_view as_written);
// `parent` is given for each process of a tree (/T), as Windows does.
std::string success_line(bool force, std::uint32_t pid, std::optional<std::uint32_t> parent);
std::string failure_lines(std::uint32_t pid, std::optional<std::uint32_t> parent, std::string_view reason);

}  // namespace taskkill
