// What only Windows can show of the breadcrumb reads: sharing.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "common/unique_handle.hpp"
#include "harness/readiness.hpp"
#include "temp_dir.hpp"

namespace {

common::UniqueHandle open_shared(const std::filesystem::path& path, DWORD share) {
  return common::UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, share, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST(ReadReadyPidWin32, FileHeldWithoutReadSharingNamesNoPid) {
  readiness_test::TempDir dir;
  const auto path = dir.write("brain.ready", R"({"pid": 4242})");
  const common::UniqueHandle held = open_shared(path, 0);
  ASSERT_TRUE(held) << "CreateFileW: " << GetLastError();
  EXPECT_EQ(harness::read_ready_pid(path), std::nullopt);
}

// The daemon holds the file open for writing and deleting: the read opens
// only if it shares write and delete access in turn.
TEST(ReadReadyPidWin32, FileHeldWithSharingIsRead) {
  readiness_test::TempDir dir;
  const auto path = dir.write("brain.ready", R"({"pid": 4242})");
  const common::UniqueHandle held = open_shared(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(held) << "CreateFileW: " << GetLastError();
  EXPECT_EQ(harness::read_ready_pid(path), 4242u);
}

}  // namespace
