// What only Windows can show of the readiness file reads: sharing, the
// ReadFile loop over a file far larger than memory, a read that fails part
// way, a named pipe at the path, and paths longer than MAX_PATH.

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_handle.hpp"
#include "harness/readiness/readiness.hpp"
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

// A read that fails after a whole readiness text has come (here on a range
// that another handle has locked) makes the whole read give nothing.
TEST(ReadReadyPidWin32, ReadFailingPartWayNamesNoPid) {
  test_support::TempDir dir;
  std::string text = R"({"pid": 5})";
  text.resize(2 * harness::ready_read_chunk, ' ');
  const auto path = dir.write("brain.ready", text);
  ASSERT_EQ(harness::read_ready_pid(path), 5u);

  const common::UniqueHandle locker = open_shared(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(locker) << "CreateFileW: " << GetLastError();
  OVERLAPPED after_first_chunk{};
  after_first_chunk.Offset = harness::ready_read_chunk;
  ASSERT_TRUE(LockFileEx(locker.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                         harness::ready_read_chunk, 0, &after_first_chunk))
      << GetLastError();
  // Wine lets a read through another handle's lock; Windows does not.
  const common::UniqueHandle probe = open_shared(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(probe) << "CreateFileW: " << GetLastError();
  char byte = 0;
  DWORD got = 0;
  OVERLAPPED at_lock = after_first_chunk;
  if (ReadFile(probe.get(), &byte, 1, &got, &at_lock)) GTEST_SKIP() << "this system reads through a lock";
  EXPECT_EQ(harness::read_ready_pid(path), std::nullopt);
  EXPECT_EQ(harness::read_ready_pid(harness::ReadinessFile(path)), std::nullopt);
}

// A named pipe opens as a file does, but it is none: reading it would wait for
// a writer that may never write.
TEST(ReadinessFileWin32, NamedPipeIsNoRegularFileAndDoesNotBlock) {
  const std::wstring name = LR"(\\.\pipe\brain_split-readiness-)" + std::to_wstring(GetCurrentProcessId());
  // Each open takes an instance of its own.
  common::UniqueHandle instances[3];
  for (common::UniqueHandle& instance : instances) {
    instance.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                    PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr));
    ASSERT_TRUE(instance) << "CreateNamedPipeW: " << GetLastError();
  }
  const harness::ReadinessFile file(name);
  EXPECT_EQ(harness::read_ready_pid(file.path()), std::nullopt);
  EXPECT_EQ(harness::read_ready_pid(file), std::nullopt);
  EXPECT_EQ(file.describe(), "not a regular file");
}

// A readiness file in a directory whose full path is about 300 characters,
// beyond what the plain file calls take; the cases name it by its plain path.
TEST(ReadinessFileWin32, IsReadAndDescribedBeyondMaxPath) {
  test_support::TempDir dir;
  std::wstring deep = LR"(\\?\)" + dir.path().native();
  while (deep.size() < 300) {
    deep += L"\\" + std::wstring(60, L'd');
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
  }
  const std::filesystem::path plain = deep.substr(4);
  const auto write = [&](const wchar_t* name, std::string_view bytes) {
    const common::UniqueHandle file(CreateFileW((deep + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    ASSERT_TRUE(file && WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        << GetLastError();
  };
  write(L"brain.ready", R"({"pid": 4242})");
  write(L"cut.ready", R"({"pid": )");
  ASSERT_TRUE(CreateDirectoryW((deep + L"\\dir.ready").c_str(), nullptr)) << GetLastError();

  struct Row {
    const wchar_t* name;
    std::string description;
  };
  const Row rows[] = {
      {L"brain.ready", "names pid 4242"},
      {L"cut.ready", R"(present but names no pid (it begins: {"pid": ))"},
      {L"dir.ready", "not a regular file"},
      {L"absent.ready", "missing"},
      {L"no such dir\\brain.ready", "missing"},
  };
  for (const Row& row : rows) {
    const harness::ReadinessFile file(plain / row.name);
    EXPECT_EQ(file.describe(), row.description) << file.path();
  }
  EXPECT_EQ(harness::read_ready_pid(harness::ReadinessFile(plain / L"brain.ready")), 4242u);

  // Held open without read sharing, the file cannot be read: said with why.
  const common::UniqueHandle held = open_shared(deep + L"\\brain.ready", 0);
  ASSERT_TRUE(held) << "CreateFileW: " << GetLastError();
  const harness::ReadinessFile busy(plain / L"brain.ready");
  EXPECT_EQ(harness::read_ready_pid(busy), std::nullopt);
  EXPECT_TRUE(busy.describe().starts_with("cannot be read: CreateFileW: ")) << busy.describe();
}

}  // namespace
