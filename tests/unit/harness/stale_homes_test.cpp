// The mark of a run in its homes' names, read back.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "harness/cleanup/stale_homes.hpp"

namespace harness::cleanup {
namespace {

TEST(StaleHomes, ThisRunsMarkReadsBackFromAHomeName) {
  auto mark = run_mark();
  ASSERT_TRUE(mark) << mark.error().describe();
  const auto read = mark_in(std::string(home_prefix) + *mark + "-Xy12ab");
  ASSERT_TRUE(read);
  EXPECT_NE(read->pid, 0u);
  EXPECT_NE(read->start, 0u);
}

// Only a whole mark counts: a name made another way (an older run's, or
// anybody's) is never taken for a run's home.
TEST(StaleHomes, OnlyAWholeMarkIsRead) {
  struct Row {
    const char* name;
    std::optional<RunMark> expected;
  };
  const Row rows[] = {
      {"brain_split-00000000f0000007-00001092-0000000000000063-abc", RunMark{0xf0000007, 4242, 99}},
      {"brain_split-0000000000000000-00000001-ffffffffffffffff-x", RunMark{0, 1, ~std::uint64_t{0}}},
      {"brain_split-5ffd5c35e207f869", std::nullopt},  // an unmarked home
      {"brain_split-00000000f0000007-00001092-0000000000000063-", std::nullopt},  // no unique part
      {"brain_split-00000000f0000007-00001092-0000000000000063", std::nullopt},
      {"brain_split-00000000f0000007-00000000-0000000000000063-abc", std::nullopt},  // pid 0 is no run
      {"brain_split-00000000f0000007-1092-0000000000000063-abc", std::nullopt},      // not its width
      {"brain_split-00000000f0000007-0000+092-0000000000000063-abc", std::nullopt},
      {"brain_split-00000000F0000007-00001092-0000000000000063-abc", std::nullopt},  // as written: lowercase
      {"other-00000000f0000007-00001092-0000000000000063-abc", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mark_in(row.name), row.expected);
  }
}

}  // namespace
}  // namespace harness::cleanup
