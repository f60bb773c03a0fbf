// read_ready_pid on real files: whatever is at the path, an answer and no trace.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "harness/readiness.hpp"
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
  }
  stop = true;
  writer.join();
  EXPECT_GE(replacements, 20) << "the file could not be replaced while being read";
  EXPECT_GT(old_seen + new_seen, 0) << "no read found a pid at all";
}

}  // namespace
