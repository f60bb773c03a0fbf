#pragma once

// Which cases a run takes, and in what order. Pure functions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runner/case.hpp"
#include "runner/settings.hpp"

namespace runner {

struct SelectedCase {
  const CaseDescriptor* descriptor = nullptr;
  bool run = true;  // false: reported as ignored, not started
};

struct Selection {
  std::vector<SelectedCase> cases;  // in list order (or shuffled)
  std::size_t filtered_out = 0;
};

// Keeps the cases that the filters, --skip and the ignored settings let
// through, in list order.
Selection select_cases(std::span<const CaseDescriptor> cases, const Settings& settings);

// Reorders the cases by the seed; the same seed gives the same order on every
// platform and build.
void shuffle_cases(std::vector<SelectedCase>& cases, std::uint64_t seed);

}  // namespace runner
