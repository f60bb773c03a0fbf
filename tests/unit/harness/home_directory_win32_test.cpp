#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/remove_tree.hpp"
#include "common/unique_handle.hpp"
#include "harness/daemon.hpp"
#include "harness/temp_folder_win32.hpp"
#include "support/scoped_env.hpp"

namespace harness {
namespace {

namespace fs = std::filesystem;

std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

TEST(Win32HomeDirectory, IsANewEmptyDirectoryInTheTempDirectoryRemovedWithItsContents) {
  fs::path path;
  {
    auto home = HomeDirectory::create();
    ASSERT_TRUE(home) << home.error().describe();
    auto other = HomeDirectory::create();
    ASSERT_TRUE(other) << other.error().describe();
    EXPECT_NE(home->path(), other->path());

    path = home->path();
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::is_empty(path));
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    EXPECT_EQ(lower(path.parent_path().native()), lower(fs::path(std::wstring(temp, length)).parent_path().native()));

    fs::create_directories(path / "nested" / "deeper");
    std::ofstream(path / "nested" / "deeper" / "brain.ready") << "{\"pid\": 1}";
  }
  EXPECT_FALSE(fs::exists(path)) << path;
}

// A file that the daemon still holds open, without sharing delete, keeps its
// directory from going; the owner's end goes on quietly all the same.
TEST(Win32HomeDirectory, ARemovalThatFailsIsIgnored) {
  fs::path path;
  common::UniqueHandle held;
  {
    auto home = HomeDirectory::create();
    ASSERT_TRUE(home) << home.error().describe();
    path = home->path();
    // Share mode 0 refuses deletion while the handle is open; held is declared outside the block
    // so that it outlives the home.
    held.reset(CreateFileW((path / L"held").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr));
    ASSERT_TRUE(held) << GetLastError();
  }
  EXPECT_TRUE(fs::exists(path / L"held"));
  // Closed first, or this removal would fail like the one before.
  held.reset();
  (void)common::remove_tree(path);
}

// The folder is found as the system finds it, TMP, TEMP, USERPROFILE in
// turn, and the system's call (which may hang on a long TMP) is made only
// when none of them gives one.
TEST(Win32HomeDirectory, TheTempFolderComesFromTheEnvironmentBeforeTheSystemIsAsked) {
  struct Row {
    const char* name;
    std::optional<std::string> tmp, temp, profile;
    std::wstring expected;  // empty: the system's answer
  };
  const Row rows[] = {
      {"TMP first", "C:\\tmp-first", "C:\\temp-second", "C:\\profile", L"C:\\tmp-first\\"},
      {"an empty TMP is skipped", "", "C:\\temp-second\\", "C:\\profile", L"C:\\temp-second\\"},
      {"USERPROFILE last", std::nullopt, std::nullopt, "C:\\profile", L"C:\\profile\\"},
      {"the system when none is set", std::nullopt, std::nullopt, std::nullopt, L""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const test_support::ScopedEnv tmp("TMP", row.tmp), temp("TEMP", row.temp), profile("USERPROFILE", row.profile);
    int asked = 0;
    auto folder = detail::temp_folder_from([&]() -> std::expected<std::wstring, Error> {
      ++asked;
      return L"C:\\system\\";
    });
    ASSERT_TRUE(folder) << folder.error().describe();
    EXPECT_EQ(*folder, row.expected.empty() ? L"C:\\system\\" : row.expected);
    EXPECT_EQ(asked, row.expected.empty() ? 1 : 0);
  }
}

// A relative TMP is taken from the current directory, as the system takes it.
TEST(Win32HomeDirectory, ARelativeTmpIsMadeAFullPath) {
  const test_support::ScopedEnv tmp("TMP", "relative-tmp");
  auto folder = detail::temp_folder_from([]() -> std::expected<std::wstring, Error> { return L"C:\\system\\"; });
  ASSERT_TRUE(folder) << folder.error().describe();
  EXPECT_EQ(*folder, (fs::current_path() / L"relative-tmp").native() + L"\\");
}

}  // namespace
}  // namespace harness
