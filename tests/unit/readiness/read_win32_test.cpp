// What only Windows can show of the readiness file reads: sharing, and the
// ReadFile loop over a file far larger than memory.

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <filesystem>

#include "common/unique_handle.hpp"
#include "harness/readiness.hpp"
#include "support/temp_dir.hpp"

namespace {

common::UniqueHandle open_shared(const std::filesystem::path& path, DWORD share) {
  return common::UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, share, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST(ReadReadyPidWin32, FileHeldWithoutReadSharingNamesNoPid) {
  test_support::TempDir dir;
  const auto path = dir.write("brain.ready", R"({"pid": 4242})");
  const common::UniqueHandle held = open_shared(path, 0);
  ASSERT_TRUE(held) << "CreateFileW: " << GetLastError();
  EXPECT_EQ(harness::read_ready_pid(path), std::nullopt);
}

// The daemon holds the file open for writing and deleting: the read opens
// only if it shares write and delete access in turn.
TEST(ReadReadyPidWin32, FileHeldWithSharingIsRead) {
  test_support::TempDir dir;
  const auto path = dir.write("brain.ready", R"({"pid": 4242})");
  const common::UniqueHandle held = open_shared(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(held) << "CreateFileW: " << GetLastError();
  EXPECT_EQ(harness::read_ready_pid(path), 4242u);
}

// A readiness file followed by 64 GiB of NUL bytes, marked sparse so that they
// take no disk space: the first NUL ends the read.
TEST(ReadReadyPidWin32, SparseFileFarLargerThanMemoryNamesNoPid) {
  test_support::TempDir dir;
  const auto path = dir.write("brain.ready", "{\"pid\": 5}\n");
  {
    const common::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << "CreateFileW: " << GetLastError();
    DWORD ignored = 0;
    DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER end{};
    end.QuadPart = LONGLONG{64} << 30;
    if (!SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) || !SetEndOfFile(file.get())) {
      GTEST_SKIP() << "no 64 GiB file here: " << GetLastError();
    }
  }
  EXPECT_EQ(harness::read_ready_pid(path), std::nullopt);
}

}  // namespace
