#pragma once

// The line a terminal shows under the report while cases run: what each
// running case is doing and for how long, redrawn in place. Only ever on a
// terminal: never in a pipe or a report file.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "runner/dispatch.hpp"

namespace runner {

// "seed_anchor_survives_brain_cycle: waiting for brain.ready (12 s of 30);
// broker_...: 3 s", cut to fit in `columns` (its last column left free, so
// that the terminal does not wrap), control characters shown as '?'. Empty
// when nothing runs.
std::string status_line_text(const std::vector<RunningCase>& running, std::chrono::steady_clock::time_point now,
                             std::size_t columns);

}  // namespace runner
