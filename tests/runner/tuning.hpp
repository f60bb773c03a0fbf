#pragma once

// Knobs of the runner: the check of the system that a program's cases need,
// and two that only the runner's own tests turn, the threshold of the
// long-running notice and the way case threads are started.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "runner/case.hpp"
#include "runner/thread.hpp"

namespace runner {

using ThreadStarter =
    std::function<std::expected<platform::NativeThread, platform::ThreadStartError>(std::function<void()>)>;

inline constexpr std::chrono::milliseconds long_running_threshold{std::chrono::seconds(60)};

struct RunTuning {
  // Asked once before the first case starts (never for --list or --help): a
  // reason refuses the run, with exit 101, as a refused option does.
  std::function<std::optional<std::string>()> check_system;
  std::chrono::milliseconds long_running_notice = long_running_threshold;
  ThreadStarter start_thread;  // empty: platform::start_thread
};

// run_cases with the knobs turned.
void run_cases(std::span<const CaseDescriptor> cases, const RunTuning& tuning);

}  // namespace runner
