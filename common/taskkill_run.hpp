#pragma once

// One bounded run of the tree kill `taskkill /PID n /F /T`, as both guardians
// make it: the taskkill found in a given directory (the one beside them, the
// run's own), its output discarded, and ended itself should it not be done
// by a deadline. Started and finished apart, so that a guardian can start
// every tree kill at once and then wait for them together.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "common/native_handle.hpp"

namespace common {

// Our taskkill's variable, "PID:TICKS": the start (clock ticks after boot, as
// /proc gives it) of the process that the caller checked behind PID. A
// process on that pid with another start took the pid meanwhile: taskkill
// ends nothing of it and says that the pid was not found. Linux only; other
// taskkills ignore it (on Windows a handle held keeps a pid from reuse).
inline constexpr std::string_view taskkill_started_variable = "TASKKILL_PID_STARTED";

class TaskkillRun {
 public:
  // Starts `<directory>/taskkill /PID <pid> /F /T`; with `start_ticks`, told
  // the start the process must have (taskkill_started_variable).
  static std::expected<TaskkillRun, Error> start(const std::filesystem::path& directory, std::uint32_t pid,
                                                 std::optional<std::uint64_t> start_ticks = std::nullopt);

  // Waits until it has ended or `deadline` has passed, when it is ended; its
  // exit code, or why there is none (it was ended at the deadline, or the
  // wait failed).
  std::expected<std::uint32_t, Error> finish_by(std::chrono::steady_clock::time_point deadline);

 private:
  TaskkillRun(std::uint32_t pid, NativeHandle process) : pid_(pid), process_(std::move(process)) {}
  std::uint32_t pid_ = 0;  // taskkill's own
  NativeHandle process_;   // a pidfd on Linux, the process handle on Windows
};

}  // namespace common
