#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/environment.hpp"
#include "common/wide.hpp"

namespace common {
namespace {

constexpr const wchar_t* wide_name = L"COMMON_TEST_VARIABLE";
constexpr const char* name = "COMMON_TEST_VARIABLE";

class EnvironmentVariable : public ::testing::Test {
 protected:
  void TearDown() override { SetEnvironmentVariableW(wide_name, nullptr); }
};

TEST_F(EnvironmentVariable, UnsetEmptyAndSetAreTold) {
  SetEnvironmentVariableW(wide_name, nullptr);
  EXPECT_EQ(environment_variable(name), std::nullopt);
  EXPECT_EQ(environment_variable(wide_name), std::nullopt);
  // Set to nothing: GetEnvironmentVariableW answers 0, as it does for an unset one.
  ASSERT_TRUE(SetEnvironmentVariableW(wide_name, L""));
  EXPECT_EQ(environment_variable(name), std::optional<std::string>(""));
  ASSERT_TRUE(SetEnvironmentVariableW(wide_name, L"caf\u00E9"));
  EXPECT_EQ(environment_variable(name), std::optional<std::string>("caf\xC3\xA9"));
}

// Longer than the first buffer: the lookup grows it.
TEST_F(EnvironmentVariable, ALongValueIsReadWhole) {
  const std::wstring value(5000, L'x');
  ASSERT_TRUE(SetEnvironmentVariableW(wide_name, value.c_str()));
  EXPECT_EQ(environment_variable(wide_name), value);
  EXPECT_EQ(environment_variable(name), std::string(5000, 'x'));
}

// The wide lookup keeps what UTF-8 cannot hold; the UTF-8 one shows U+FFFD.
TEST_F(EnvironmentVariable, ALoneSurrogateStaysInTheWideValue) {
  const std::wstring value = std::wstring(L"a") + wchar_t(0xD800) + L"b";
  ASSERT_TRUE(SetEnvironmentVariableW(wide_name, value.c_str()));
  EXPECT_EQ(environment_variable(wide_name), value);
  EXPECT_EQ(environment_variable(name), std::optional<std::string>("a\xEF\xBF\xBD" "b"));
}

}  // namespace
}  // namespace common
