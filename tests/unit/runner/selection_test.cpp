/*
 * Checks which cases select_cases() keeps, in what order and with what count of dropped ones, and
 * that shuffle_cases() turns a seed into a repeatable permutation. Both tests render the result
 * through describe(), so an expected row shows the order and the run-or-ignored state as plain
 * strings. The first test runs a table of settings against four fixed cases, the second shuffles a
 * list of ten.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "runner/selection.hpp"

namespace runner {
namespace {

constexpr CaseDescriptor named(std::string_view name, bool ignore = false) {
  CaseDescriptor d{};
  d.name = name;
  d.ignore = ignore;
  return d;
}

// "alpha" is a prefix of "alphabet", so a substring filter takes both and an exact one only the
// first; "gamma" is the one ignored case.
const CaseDescriptor cases[] = {
    named("alpha"), named("alphabet"), named("beta"), named("gamma", true),
};

// "name" for a case that runs, "name?" for one reported as ignored.
std::vector<std::string> describe(const Selection& selection) {
  std::vector<std::string> out;
  for (const SelectedCase& c : selection.cases) out.push_back(std::string(c.descriptor->name) + (c.run ? "" : "?"));
  return out;
}

TEST(Selection, KeepsListOrderAndCountsTheRest) {
  struct Row {
    std::function<void(Settings&)> settings;
    std::vector<std::string> expected;
    // In each row this and the length of `expected` add up to the four cases.
    std::size_t filtered_out;
  };
  // With filter "a" and skip "bet", all four names hold an "a", then the skip removes "alphabet"
  // and "beta": two stay and two are counted out.
  const std::vector<Row> table = {
      {[](Settings&) {}, {"alpha", "alphabet", "beta", "gamma?"}, 0},
      {[](Settings& s) { s.filters = {"alpha"}; }, {"alpha", "alphabet"}, 2},
      {[](Settings& s) { s.filters = {"alpha"}, s.exact = true; }, {"alpha"}, 3},
      // Any filter may match; the order stays the list's, not the filters'.
      {[](Settings& s) { s.filters = {"beta", "alpha"}, s.exact = true; }, {"alpha", "beta"}, 2},
      {[](Settings& s) { s.filters = {"nothing"}; }, {}, 4},
      {[](Settings& s) { s.skip = {"alpha"}; }, {"beta", "gamma?"}, 2},
      {[](Settings& s) { s.skip = {"alpha"}, s.exact = true; }, {"alphabet", "beta", "gamma?"}, 1},
      {[](Settings& s) { s.filters = {"a"}, s.skip = {"bet"}; }, {"alpha", "gamma?"}, 2},
      {[](Settings& s) { s.ignored = IgnoredCases::run_only; }, {"gamma"}, 3},
      {[](Settings& s) { s.ignored = IgnoredCases::run_too; }, {"alpha", "alphabet", "beta", "gamma"}, 0},
      {[](Settings& s) { s.ignored = IgnoredCases::run_only, s.filters = {"alpha"}; }, {}, 4},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    Settings settings;
    table[i].settings(settings);
    Selection selection = select_cases(cases, settings);
    EXPECT_EQ(describe(selection), table[i].expected) << "row " << i;
    EXPECT_EQ(selection.filtered_out, table[i].filtered_out) << "row " << i;
  }
}

TEST(Selection, ShuffleIsAReproduciblePermutation) {
  std::vector<CaseDescriptor> many;
  // In sorted order already, so the sorted shuffle can be compared with it directly.
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  for (const std::string& name : names) many.push_back(named(name));
  auto shuffled = [&](std::uint64_t seed) {
    Selection selection = select_cases(many, Settings{});
    shuffle_cases(selection.cases, seed);
    return describe(selection);
  };

  std::vector<std::string> order = shuffled(42);
  EXPECT_EQ(order, shuffled(42));
  // Sorting undoes the shuffle: equality with `names` shows that no case was lost or doubled.
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, names);
  EXPECT_NE(order, names);
  EXPECT_NE(order, shuffled(43));
  // Pinned: a seed printed by one build or platform must replay the same order on another.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "j", "f", "i", "g", "e", "h", "c", "b", "d"}));
}

}  // namespace
}  // namespace runner
