#pragma once

// Every text kyr shows to the outside: the seed anchor's status reply, the
// readiness file, and the event log lines. Portable.

#include <cstdint>
#include <string>
#include <string_view>

#include "kyr/supervisor.hpp"

namespace kyr {

// The readiness file's name in KYR_HOME, and the file in KYR_HOME that names
// the seed anchor's channel (a socket or pipe name the platform layer picks).
inline constexpr std::string_view readiness_file_name = "brain.ready";
inline constexpr std::string_view anchor_file_name = "anchor";

// Replies of the status command; the first line of a running daemon's reply is
// exactly running_line.
inline constexpr std::string_view running_line = "daemon: running";
inline constexpr std::string_view not_running_line = "daemon: not running";
inline constexpr std::string_view unresponsive_line = "daemon: unresponsive";

// The seed anchor's reply: running_line, then one "name: value" line each for
// the broker, the brain (pid, or that it is restarting or backing off), the
// generation, the respawn count and the uptime.
std::string format_status(const StatusSnapshot& status);

// The readiness file's whole text: {"pid": N, "generation": G} and a line end.
std::string readiness_json(std::uint32_t pid, std::uint64_t generation);

// "12s", "3m 05s", "2h 03m 05s", "4d 02h 03m": whole seconds, rounded down.
std::string format_duration(Clock::duration duration);
// "0 ms", "400 ms", "5000 ms": rounded up, so a pending start never shows as 0 ms early.
std::string format_milliseconds(Clock::duration duration);

// Event log lines (KYR_LOG=1), without the line end; `how` is the platform's
// description of an exit, such as "killed by SIGKILL" or "exited with status 3".
std::string log_started(std::uint32_t broker_pid, std::string_view home);
std::string log_brain_up(std::uint32_t pid, std::uint64_t generation);
// Said with or without the event log: a brain nobody can learn of is a failure.
std::string log_not_published(std::uint32_t pid, std::uint64_t generation, std::string_view why);
std::string log_brain_died(std::uint32_t pid, std::string_view how, Clock::duration lifetime);
std::string log_respawn(Clock::duration delay);
std::string log_stopping(std::string_view why);
// Said with or without the event log: the broker ends on its own.
std::string log_home_gone(std::string_view home, std::string_view how);

}  // namespace kyr
