#include <stdlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/environment.hpp"

namespace common {
namespace {

constexpr const char* name = "COMMON_TEST_VARIABLE";

TEST(EnvironmentVariable, UnsetEmptyAndSetAreTold) {
  ::unsetenv(name);
  EXPECT_EQ(environment_variable(name), std::nullopt);
  ::setenv(name, "", 1);
  EXPECT_EQ(environment_variable(name), std::optional<std::string>(""));
  ::setenv(name, "caf\xC3\xA9", 1);
  EXPECT_EQ(environment_variable(name), std::optional<std::string>("caf\xC3\xA9"));
  ::unsetenv(name);
}

}  // namespace
}  // namespace common
