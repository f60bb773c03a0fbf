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

// The pids a system hands out: from `first` up to, not including, `limit`
// (POSIX: 1 to pid_max; Windows: every 32-bit value, 0 naming the idle process).
struct PidRange {
  std::uint32_t first = 1;
  std::uint64_t limit = 0;
};

// The pid that a /PID value names, or nullopt when it names no process that
// may be signalled: anything but decimal digits, or a value outside `range`.
// On POSIX such a value must never reach kill(): 4294967295 would become -1,
// "every process", and 0 "my process group".
std::optional<std::uint32_t> target_pid(std::string_view text, PidRange range);

// Why a process that must never be ended was not: pid 1 and the ancestors of
// taskkill on POSIX, the idle and system processes and the ancestors on Windows.
inline constexpr std::string_view critical_reason = "This is critical system process.";

std::string usage_text();

// Lines of the report, without the line end.
std::string not_found_line(std::string_view as_written);
// `parent` is given for each process of a tree (/T), as Windows does.
std::string success_line(bool force, std::uint32_t pid, std::optional<std::uint32_t> parent);
std::string failure_lines(std::uint32_t pid, std::optional<std::uint32_t> parent, std::string_view reason);

}  // namespace taskkill
