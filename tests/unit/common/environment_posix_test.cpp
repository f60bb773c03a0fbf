/*
 * Checks that an environment lookup keeps unset apart from empty and returns non-ASCII bytes
 * unchanged, and that the program finds its own absolute path.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/environment.hpp"
#include "support/scoped_env.hpp"

namespace common {
namespace {

constexpr const char* name = "COMMON_TEST_VARIABLE";

TEST(EnvironmentVariable, UnsetEmptyAndSetAreTold) {
  // The last value is five bytes for four characters: \xC3\xA9 is é in UTF-8.
  const std::pair<std::optional<std::string>, std::string_view> rows[] = {
      {std::nullopt, "unset"}, {"", "empty"}, {"caf\xC3\xA9", "set"}};
  for (const auto& [value, shown] : rows) {
    test_support::ScopedEnv variable(name, value);
    EXPECT_EQ(environment_variable(name), value) << shown;
  }
}

// What the programs found beside this one are found by.
TEST(ExecutablePath, NamesThisProgramInFull) {
  const auto exe = executable_path();
  ASSERT_TRUE(exe) << exe.error().describe();
  // Tied to the test binary's file name: renaming the binary fails this.
  EXPECT_EQ(exe->filename(), "common_test");
  EXPECT_TRUE(exe->is_absolute());
}

}  // namespace
}  // namespace common
