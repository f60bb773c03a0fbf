// Every program of the build declares itself long-path aware: it carries the
// manifest that says so (cmake/long-path-aware.manifest).

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/environment.hpp"
#include "common/text.hpp"
#include "common/wide.hpp"

namespace {

// The program's bytes: its resources as they lie in the file. (Loaded as a
// module instead, taskkill.exe and hostname.exe would be Wine's own.)
std::string bytes_of(const std::filesystem::path& program) {
  std::ifstream in(program, std::ios::binary);
  std::string bytes(std::filesystem::file_size(program), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

TEST(ManifestWin32, EveryProgramOfTheBuildIsLongPathAware) {
  const std::filesystem::path folder = common::executable_path().value().parent_path();
  std::vector<std::string> programs;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != L".exe") continue;
    programs.push_back(common::path_to_utf8(entry.path().filename()));
    SCOPED_TRACE(programs.back());
    EXPECT_NE(bytes_of(entry.path()).find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos);
  }
  // brain_split, kyr, taskkill and the guardian at the least.
  for (const std::string_view program : {"brain_split.exe", "kyr.exe", "taskkill.exe", "brain_split_guardian.exe"}) {
    EXPECT_NE(std::find(programs.begin(), programs.end(), program), programs.end()) << program;
  }
}

}  // namespace
