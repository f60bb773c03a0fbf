// The mark of a run in its homes' names, read back.

#include <gtest/gtest.h>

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
      {"brain_split-7-4242-99-abc", RunMark{7, 4242, 99}},
      {"brain_split-0-1-18446744073709551615-x", RunMark{0, 1, 18446744073709551615ull}},
      {"brain_split-5ffd5c35e207f869", std::nullopt},       // an unmarked home
      {"brain_split-7-4242-99-", std::nullopt},             // no unique part
      {"brain_split-7-4242-99", std::nullopt},
      {"brain_split-7-0-99-abc", std::nullopt},             // pid 0 is no run
      {"brain_split-7-4294967296-99-abc", std::nullopt},    // past a pid's range
      {"brain_split-7-+42-99-abc", std::nullopt},
      {"brain_split-7-42x-99-abc", std::nullopt},
      {"brain_split--42-99-abc", std::nullopt},
      {"brain_split-7-42-18446744073709551616-abc", std::nullopt},
      {"other-7-4242-99-abc", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mark_in(row.name), row.expected);
  }
}

}  // namespace
}  // namespace harness::cleanup
