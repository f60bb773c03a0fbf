// The build-time daemon path on Windows (tests/harness/CMakeLists.txt, target_daemon_exe).

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/environment.hpp"
#include "common/wide.hpp"
#include "harness/daemon.hpp"

namespace harness {
namespace {

std::filesystem::path test_directory() { return common::executable_path().value_or(std::filesystem::path()).parent_path(); }

TEST(Win32DaemonExePath, NamesThisBuildsKyrByAnAbsoluteWindowsPath) {
  const std::filesystem::path& path = daemon_exe_path();
  // A "/"-rooted path, as a Unix host writes it, means the root of the current
  // drive on Windows: only Wine would find the file through it.
  EXPECT_TRUE(path.is_absolute()) << path;
  EXPECT_EQ(path.native().find(L'/'), std::wstring::npos) << path;
  std::error_code error;
  EXPECT_TRUE(std::filesystem::equivalent(path, test_directory() / L"kyr.exe", error))
      << path << " is not the kyr.exe of this build: " << error.message();
}

}  // namespace
}  // namespace harness
