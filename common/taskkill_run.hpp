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

#include "common/error.hpp"
#include "common/native_handle.hpp"

namespace common {

class TaskkillRun {
 public:
  // Starts `<directory>/taskkill /PID <pid> /F /T`.
  static std::expected<TaskkillRun, Error> start(const std::filesystem::path& directory, std::uint32_t pid);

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
