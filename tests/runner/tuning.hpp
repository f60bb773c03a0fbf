#pragma once

// Knobs of the runner that only its own tests turn: the threshold of the
// long-running notice and the way case threads are started.

#include <chrono>
#include <expected>
#include <functional>
#include <span>

#include "runner/case.hpp"
#include "runner/platform.hpp"

namespace runner {

using ThreadStarter =
    std::function<std::expected<platform::NativeThread, platform::ThreadStartError>(std::function<void()>)>;

inline constexpr std::chrono::milliseconds long_running_threshold{std::chrono::seconds(60)};

struct RunTuning {
  std::chrono::milliseconds long_running_notice = long_running_threshold;
  ThreadStarter start_thread;  // empty: platform::start_thread
};

// run_cases with the knobs turned.
void run_cases(std::span<const CaseDescriptor> cases, const RunTuning& tuning);

}  // namespace runner
