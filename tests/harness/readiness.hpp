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

// The pid a breadcrumb's whole text names, or nothing when any content rule
// fails. Any bytes may be given: a text that is not valid UTF-8 names nothing.
std::optional<Pid> parse_ready_pid(std::string_view text);

// Reads the file (read-only, never created, sharing read/write/delete) and
// parses it; any failure is nothing.
std::optional<Pid> read_ready_pid(const std::filesystem::path& path);

// Polls every ready_poll_interval until the file names a pid, or the timeout passes.
std::optional<Pid> wait_for_brain_pid(const std::filesystem::path& path, std::chrono::milliseconds timeout);

// As wait_for_brain_pid, but only a pid other than old_pid counts.
std::optional<Pid> wait_for_new_brain_pid(const std::filesystem::path& path, Pid old_pid,
                                          std::chrono::milliseconds timeout);

namespace detail {

// The shape both waits share. The clock reading and the pause come in as
// callables so that the shape can be checked without real time passing.
//   now():        a time point of a monotonic clock
//   attempt():    std::optional<Pid>, one complete try
//   pause(d):     sleeps at least d
template <class Now, class Attempt, class Pause>
std::optional<Pid> poll_for_pid(Now now, std::chrono::milliseconds timeout, Attempt attempt, Pause pause) {
  const auto start = now();
  using TimePoint = decltype(start);
  // A timeout past the clock's range waits without end rather than wrapping
  // into the past. Monotonic clocks count from a point before `start`.
  const auto room = std::chrono::floor<std::chrono::milliseconds>(TimePoint::max() - start);
  const TimePoint deadline = timeout < room ? start + timeout : TimePoint::max();
  while (now() < deadline) {
    if (const std::optional<Pid> pid = attempt()) return pid;
    pause(ready_poll_interval);
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace harness
