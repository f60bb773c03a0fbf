/*
 * Checks on Windows that a home directory starts empty in the temp directory and goes with its
 * contents when its owner ends, or stays without an error when an open file prevents that.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/remove_tree.hpp"
#include "common/unique_handle.hpp"
#include "harness/daemon.hpp"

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

}  // namespace
}  // namespace harness
