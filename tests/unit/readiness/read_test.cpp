// read_ready_pid and ReadinessFile on real files: whatever is at the path, an
// answer and no trace, and a description of what is there.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "harness/readiness/readiness.hpp"
#include "support/temp_dir.hpp"

namespace {

using harness::Pid;
using namespace std::chrono_literals;

TEST(ReadReadyPid, WhatIsNotAReadableFileNamesNoPid) {
  test_support::TempDir dir;
  const std::filesystem::path missing = dir.path() / "brain.ready";
  std::filesystem::create_directory(dir.path() / "a directory");

  EXPECT_EQ(harness::read_ready_pid(missing), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(missing)) << "reading created the file";
  EXPECT_EQ(harness::read_ready_pid(dir.path() / "no such dir" / "brain.ready"), std::nullopt);
  EXPECT_EQ(harness::read_ready_pid(dir.path() / "a directory"), std::nullopt);
}

TEST(ReadReadyPid, LargeFileIsReadToItsEnd) {
  test_support::TempDir dir;
  // Well past any single read, with the pid at the very end.
  const std::string text = "{\"x\": \"" + std::string(1 << 20, 'a') + "\", \"pid\": 9}";
  EXPECT_EQ(harness::read_ready_pid(dir.write("brain.ready", text)), Pid{9});
}

// The daemon replaces the file by rename while we read it: each read sees the
// old file, the new one, or (on platforms where the swap is not atomic for
// readers) nothing, but never a pid that neither file names.
TEST(ReadReadyPid, FileReplacedByRenameGivesOldPidNewPidOrNothing) {
  test_support::TempDir dir;
  const std::string old_text = R"({"pid": 1111})";
  // Different lengths and positions, so a torn read could not parse to either pid.
  const std::string new_text = "{\"generation\": 2,\n \"pid\": 2222222222}\n";
  dir.write("brain.ready", old_text);
  const std::filesystem::path path = dir.path() / "brain.ready";

  std::atomic<bool> stop{false};
  std::atomic<int> replacements{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      if (dir.replace("brain.ready", i % 2 == 0 ? new_text : old_text)) ++replacements;
    }
  });

  int old_seen = 0;
  int new_seen = 0;
  // At least half a second and twenty replacements, unless the writer is stuck.
  const auto start = std::chrono::steady_clock::now();
  const auto enough = [&] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return (elapsed >= 500ms && replacements >= 20) || elapsed >= 30s;
  };
  while (!enough()) {
    const std::optional<Pid> pid = harness::read_ready_pid(path);
    if (pid == Pid{1111}) {
      ++old_seen;
    } else if (pid == Pid{2222222222u}) {
      ++new_seen;
    } else if (pid) {
      ADD_FAILURE() << "read pid " << *pid;
    }
    // Where a file open for reading cannot be replaced (Windows, Wine), a
    // reader that never lets go starves the writer: a moment between reads.
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  writer.join();
  EXPECT_GE(replacements, 20) << "the file could not be replaced while being read";
  EXPECT_GT(old_seen + new_seen, 0) << "no read found a pid at all";
}

// What describe() says and what a read through the held directory finds, for
// everything a readiness path can come to hold.
TEST(ReadinessFile, DescribesWhatIsThereAndReadsAsThePathDoes) {
  test_support::TempDir dir;
  dir.write("brain.ready", R"({"pid": 4242})");
  dir.write("empty.ready", "");
  dir.write("cut.ready", R"({"pid": )");
  // Bytes that are not printable are shown escaped, and no more than 60 are shown.
  dir.write("odd.ready", "\x01\\" + std::string(100, 'a'));
  dir.write("big.ready", "{\"x\": \"" + std::string(1 << 20, 'a') + "\", \"pid\": 9}");
  std::filesystem::create_directory(dir.path() / "dir.ready");

  struct Row {
    const char* name;
    std::string description;
    std::optional<Pid> pid;
  };
  const Row rows[] = {
      {"brain.ready", "names pid 4242", 4242},
      {"big.ready", "names pid 9", 9},
      {"empty.ready", "present but empty", std::nullopt},
      {"cut.ready", R"(present but names no pid (it begins: {"pid": ))", std::nullopt},
      {"odd.ready", "present but names no pid (it begins: \\x01\\x5c" + std::string(58, 'a') + ")", std::nullopt},
      {"dir.ready", "not a regular file", std::nullopt},
      {"absent.ready", "missing", std::nullopt},
      {"no such dir/brain.ready", "missing", std::nullopt},
  };
  for (const Row& row : rows) {
    const harness::ReadinessFile file(dir.path() / row.name);
    EXPECT_EQ(file.describe(), row.description) << row.name;
    EXPECT_EQ(harness::read_ready_pid(file), row.pid) << row.name;
    EXPECT_EQ(harness::read_ready_pid(file.path()), row.pid) << row.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent.ready")) << "a look created the file";
}

// The daemon makes its home after the file's reader exists: the reader finds
// the file once it is there, by its path.
TEST(ReadinessFile, MadeBeforeItsDirectoryExistsReadsTheFileOnceThere) {
  test_support::TempDir dir;
  const harness::ReadinessFile file(dir.path() / "home" / "brain.ready");
  EXPECT_EQ(file.describe(), "missing");

  std::filesystem::create_directory(dir.path() / "home");
  dir.write("home/brain.ready", R"({"pid": 4242})");
  EXPECT_EQ(harness::read_ready_pid(file), Pid{4242});
  EXPECT_EQ(file.describe(), "names pid 4242");
}

// The current directory for the life of a scope.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;
  ~CurrentDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
  }

 private:
  std::filesystem::path old_;
};

TEST(ReadinessFile, RelativePathNamesTheFileOfTheDirectoryCurrentWhenMade) {
  test_support::TempDir first;
  test_support::TempDir second;
  first.write("brain.ready", R"({"pid": 1111})");
  second.write("brain.ready", R"({"pid": 2222})");

  std::optional<harness::ReadinessFile> file;
  {
    const CurrentDirectory in_first(first.path());
    file.emplace("brain.ready");
  }
  const CurrentDirectory in_second(second.path());
  EXPECT_EQ(file->path(), "brain.ready");
  EXPECT_EQ(harness::read_ready_pid(*file), Pid{1111});
  EXPECT_EQ(file->describe(), "names pid 1111");
  EXPECT_EQ(harness::read_ready_pid(file->path()), Pid{2222}) << "a plain path is relative to the directory now";
}

}  // namespace
