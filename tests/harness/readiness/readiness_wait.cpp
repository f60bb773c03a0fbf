/*
 * Waits for a readiness file to name a pid, by handing detail::poll_for_pid the steady clock, a
 * real sleep and one attempt as a callable. The overloads with a callback go through told_attempt
 * and let what it throws reach the caller; the noexcept ones use read_ready_pid, which drops the
 * reason for a miss.
 */
#include <chrono>
#include <thread>

#include "harness/readiness/readiness.hpp"

namespace harness {
namespace {

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

void sleep_for(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

// One attempt of a wait: a read, and a miss told. Both sides are already
// 32-bit, so a value that narrows to old_pid is old_pid.
std::optional<Pid> told_attempt(const ReadinessFile& file, std::optional<Pid> old_pid, const AfterMiss& after_miss) {
  ReadAttempt attempt = attempt_read(file);
  // An old pid is cleared before the callback runs, so it is told as a miss with neither pid nor
  // own_failure set.
  if (attempt.pid && attempt.pid == old_pid) attempt.pid.reset();
  if (!attempt.pid && after_miss) after_miss(attempt);
  return attempt.pid;
}

}  // namespace

std::optional<Pid> wait_for_brain_pid(const ReadinessFile& file, std::chrono::milliseconds timeout,
                                      const AfterMiss& after_miss) {
  // With a timeout of 120 ms and exact sleeps, attempts fall at 0, 50 and 100 ms, and the last
  // look at 150.
  return detail::poll_for_pid(steady_now, timeout, [&] { return told_attempt(file, std::nullopt, after_miss); },
                              sleep_for);
}

std::optional<Pid> wait_for_new_brain_pid(const ReadinessFile& file, Pid old_pid, std::chrono::milliseconds timeout,
                                          const AfterMiss& after_miss) {
  return detail::poll_for_pid(steady_now, timeout, [&] { return told_attempt(file, old_pid, after_miss); },
                              sleep_for);
}

std::optional<Pid> wait_for_brain_pid(const ReadinessFile& file, std::chrono::milliseconds timeout) noexcept {
  return detail::poll_for_pid(steady_now, timeout, [&] { return read_ready_pid(file); }, sleep_for);
}

std::optional<Pid> wait_for_new_brain_pid(const ReadinessFile& file, Pid old_pid,
                                          std::chrono::milliseconds timeout) noexcept {
  const auto new_pid = [&]() -> std::optional<Pid> {
    const std::optional<Pid> pid = read_ready_pid(file);
    // An empty pid never equals old_pid, so it falls through and is returned as empty.
    if (pid == old_pid) return std::nullopt;
    return pid;
  };
  return detail::poll_for_pid(steady_now, timeout, new_pid, sleep_for);
}

}  // namespace harness
