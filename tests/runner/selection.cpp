/*
 * Picks the cases a run takes and, on request, reorders them. select_cases puts each descriptor
 * through the filter, skip and ignored tests, and shuffle_cases then permutes the kept list in
 * place with a generator whose only state is a local seeded by the caller.
 */
#include "runner/selection.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace runner {

namespace {

bool matches(std::string_view name, std::string_view pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

bool matches_any(std::string_view name, const std::vector<std::string>& patterns, bool exact) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return matches(name, pattern, exact); });
}

// splitmix64: tiny, well mixed, and fully defined here, unlike the
// distributions of <random>, whose results differ between libraries.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Uniform in [0, bound) by rejection of the short last stretch.
std::uint64_t random_below(std::uint64_t& state, std::uint64_t bound) {
  // `bound` must not be 0. The limit is a multiple of it, so every remainder is equally likely:
  // for 10 the top five values and the maximum itself are drawn again.
  std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  std::uint64_t value;
  do {
    value = next_random(state);
  } while (value >= limit);
  return value % bound;
}

}  // namespace

Selection select_cases(std::span<const CaseDescriptor> cases, const Settings& settings) {
  Selection selection;
  for (const CaseDescriptor& descriptor : cases) {
    // A skip match beats a filter match. Without `exact`, an empty pattern matches every name.
    bool wanted = (settings.filters.empty() || matches_any(descriptor.name, settings.filters, settings.exact)) &&
                  !matches_any(descriptor.name, settings.skip, settings.exact) &&
                  (settings.ignored != IgnoredCases::run_only || descriptor.ignore);
    if (!wanted) {
      ++selection.filtered_out;
      continue;
    }
    bool run = !descriptor.ignore || settings.ignored != IgnoredCases::report;
    // Points into the caller's span, which must outlive the selection.
    selection.cases.push_back(SelectedCase{&descriptor, run});
  }
  return selection;
}

void shuffle_cases(std::vector<SelectedCase>& cases, std::uint64_t seed) {
  std::uint64_t state = seed;
  // Stopping at 2 keeps the bound above 0 for empty lists too.
  for (std::size_t i = cases.size(); i > 1; --i) {
    std::size_t j = static_cast<std::size_t>(random_below(state, i));
    std::swap(cases[i - 1], cases[j]);
  }
}

}  // namespace runner
