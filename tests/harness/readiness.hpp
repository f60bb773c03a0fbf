#pragma once

// The readiness breadcrumb: "brain.ready" in the daemon's home directory,
// naming the brain's pid as {"pid": N}.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace harness {

using Pid = std::uint32_t;

inline constexpr std::chrono::milliseconds ready_poll_interval{50};

// The pid a breadcrumb's whole text names, or nothing when any content rule fails.
std::optional<Pid> parse_ready_pid(std::string_view text);

// Reads the file (read-only, never created, sharing read/write/delete) and
// parses it; any failure is nothing.
std::optional<Pid> read_ready_pid(const std::filesystem::path& path);

// Polls every ready_poll_interval until the file names a pid, or the timeout passes.
std::optional<Pid> wait_for_brain_pid(const std::filesystem::path& path, std::chrono::milliseconds timeout);

// As wait_for_brain_pid, but only a pid other than old_pid counts.
std::optional<Pid> wait_for_new_brain_pid(const std::filesystem::path& path, Pid old_pid,
                                          std::chrono::milliseconds timeout);

}  // namespace harness
