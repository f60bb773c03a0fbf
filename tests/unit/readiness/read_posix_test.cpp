// What only a POSIX system can show of the breadcrumb reads.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "common/unique_fd.hpp"
#include "harness/readiness.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Whether anything opened the watched file since the last call.
class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& file) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_TRUE(fd_) << "inotify_init1: errno " << errno;
    EXPECT_GE(inotify_add_watch(fd_.get(), file.c_str(), IN_OPEN), 0) << "inotify_add_watch: errno " << errno;
  }

  bool opened() {
    alignas(inotify_event) char events[4096];
    bool any = false;
    while (::read(fd_.get(), events, sizeof events) > 0) any = true;
    return any;
  }

 private:
  common::UniqueFd fd_;
};

TEST(ReadReadyPidPosix, ZeroTimeoutNeverOpensTheFile) {
  readiness_test::TempDir dir;
  const auto path = dir.write("brain.ready", R"({"pid": 4242})");
  OpenWatch watch(path);

  EXPECT_EQ(harness::wait_for_brain_pid(path, 0ms), std::nullopt);
  EXPECT_EQ(harness::wait_for_new_brain_pid(path, 1, 0ms), std::nullopt);
  EXPECT_FALSE(watch.opened());

  // The watch itself works: an attempt is seen.
  EXPECT_EQ(harness::read_ready_pid(path), 4242u);
  EXPECT_TRUE(watch.opened());
}

// A FIFO at the path must neither block a wait nor be read as a breadcrumb.
TEST(ReadReadyPidPosix, FifoNamesNoPidAndDoesNotBlock) {
  readiness_test::TempDir dir;
  const auto path = dir.path() / "brain.ready";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << "errno " << errno;
  EXPECT_EQ(harness::read_ready_pid(path), std::nullopt);
}

TEST(ReadReadyPidPosix, UnreadableFileNamesNoPid) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  readiness_test::TempDir dir;
  const auto path = dir.write("brain.ready", R"({"pid": 4242})");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  EXPECT_EQ(harness::read_ready_pid(path), std::nullopt);
}

}  // namespace
