#include <chrono>
#include <thread>

#include "harness/readiness/readiness.hpp"

namespace harness {
namespace {

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

void sleep_for(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

}  // namespace

std::optional<Pid> wait_for_brain_pid(const ReadinessFile& file, std::chrono::milliseconds timeout) noexcept {
  return detail::poll_for_pid(steady_now, timeout, [&] { return read_ready_pid(file); }, sleep_for);
}

std::optional<Pid> wait_for_new_brain_pid(const ReadinessFile& file, Pid old_pid,
                                          std::chrono::milliseconds timeout) noexcept {
  // Both sides are already 32-bit, so a value that narrows to old_pid is old_pid.
  const auto new_pid = [&]() -> std::optional<Pid> {
    const std::optional<Pid> pid = read_ready_pid(file);
    if (pid == old_pid) return std::nullopt;
    return pid;
  };
  return detail::poll_for_pid(steady_now, timeout, new_pid, sleep_for);
}

}  // namespace harness
