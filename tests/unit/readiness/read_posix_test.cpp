// What only a POSIX system can show of the readiness file reads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "common/unique_fd.hpp"
#include "harness/process/process.hpp"
#include "harness/readiness/readiness.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr off_t far_larger_than_memory = off_t{64} << 30;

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

TEST(ReadReadyPidPosix, ZeroTimeoutOpensTheFileOnlyForTheLastLook) {
  test_support::TempDir dir;
  const auto path = dir.write("brain.ready", R"({"pid": 4242})");
  OpenWatch watch(path);
  EXPECT_FALSE(watch.opened());
  EXPECT_EQ(harness::wait_for_new_brain_pid(path, 1, 0ms), 4242u);
  EXPECT_TRUE(watch.opened());
}

// A FIFO at the path must neither block a wait nor be read as a readiness file.
TEST(ReadReadyPidPosix, FifoNamesNoPidAndDoesNotBlock) {
  test_support::TempDir dir;
  const auto path = dir.path() / "brain.ready";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << "errno " << errno;
  EXPECT_EQ(harness::read_ready_pid(path), std::nullopt);
}

// What is there but cannot be a readiness file: described as such, read as
// nothing, and neither blocks.
TEST(ReadinessFilePosix, WhatIsNoRegularFileOrCannotBeOpenedIsSaidSo) {
  test_support::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.ready").c_str(), 0600), 0) << "errno " << errno;
  std::filesystem::create_symlink("/dev/null", dir.path() / "device.ready");
  std::filesystem::create_symlink("loop.ready", dir.path() / "loop.ready");
  dir.write("file", R"({"pid": 4242})");

  struct Row {
    const char* name;
    const char* description;
  };
  const Row rows[] = {
      {"fifo.ready", "not a regular file"},
      {"device.ready", "not a regular file"},
      {"loop.ready", "cannot be read: open: Too many levels of symbolic links (os error 40)"},
      {"file/brain.ready", "cannot be read: open: Not a directory (os error 20)"},
  };
  for (const Row& row : rows) {
    const harness::ReadinessFile file(dir.path() / row.name);
    EXPECT_EQ(file.describe(), row.description) << row.name;
    EXPECT_EQ(harness::read_ready_pid(file), std::nullopt) << row.name;
  }
}

// The daemon's home is held open from the start: moved away, it is still the
// one read, and what comes to its old path is not.
TEST(ReadinessFilePosix, DirectoryMovedAwayIsStillTheOneRead) {
  test_support::TempDir dir;
  std::filesystem::create_directory(dir.path() / "home");
  dir.write("home/brain.ready", R"({"pid": 1111})");
  const harness::ReadinessFile file(dir.path() / "home" / "brain.ready");

  std::filesystem::rename(dir.path() / "home", dir.path() / "moved");
  std::filesystem::create_directory(dir.path() / "home");
  dir.write("home/brain.ready", R"({"pid": 2222})");
  EXPECT_EQ(harness::read_ready_pid(file), 1111u);
  EXPECT_EQ(file.describe(), "names pid 1111");

  // A file replaced in the held directory is read as it is now.
  dir.replace("moved/brain.ready", R"({"pid": 3333})");
  EXPECT_EQ(harness::read_ready_pid(file), 3333u);
}

TEST(ReadReadyPidPosix, UnreadableFileNamesNoPid) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  test_support::TempDir dir;
  const auto path = dir.write("brain.ready", R"({"pid": 4242})");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  EXPECT_EQ(harness::read_ready_pid(path), std::nullopt);
}

// A file of 64 GiB that is all hole after `head`: it reads as NUL bytes and
// takes no disk space.
std::filesystem::path sparse_file(const test_support::TempDir& dir, const char* name, std::string_view head) {
  const std::filesystem::path path = dir.write(name, head);
  EXPECT_EQ(::truncate(path.c_str(), far_larger_than_memory), 0) << "truncate: errno " << errno;
  return path;
}

TEST(ReadReadyPidPosix, SparseFileFarLargerThanMemoryNamesNoPidInBoundedMemory) {
  test_support::TempDir dir;
  const std::filesystem::path holes = sparse_file(dir, "holes.ready", "");
  const std::filesystem::path valid_then_holes = sparse_file(dir, "valid-then-holes.ready", "{\"pid\": 5}\n");

  // Stopped by the first NUL: reading on through the hole would take many seconds.
  const auto start = Clock::now();
  EXPECT_EQ(harness::read_ready_pid(holes), std::nullopt);
  EXPECT_EQ(harness::read_ready_pid(valid_then_holes), std::nullopt);
  EXPECT_LT(Clock::now() - start, 5s);

  // ready_check reads them the same way, in a process of its own whose peak
  // memory the system records.
  const auto run = harness::run_to_completion(
      harness::Command{READY_CHECK_EXE, {holes.string(), valid_then_holes.string()}, {}});
  ASSERT_TRUE(run) << run.error().describe();
  EXPECT_EQ(run->out, holes.string() + ": no pid\n" + valid_then_holes.string() + ": no pid\n");
  EXPECT_EQ(run->exit_code, 1u) << run->err;
  struct rusage usage {};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 256 * 1024) << "peak KiB of a child";
}

// A child process that keeps extending the file by a hole (read as NUL
// bytes), a gigabyte every millisecond up to 8 TiB: faster than any reader
// could follow, and without using disk space. Ended when this goes.
class GrowingFile {
 public:
  explicit GrowingFile(const std::filesystem::path& path) {
    const common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << "open: errno " << errno;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    EXPECT_GE(pid_, 0) << "fork: errno " << errno;
    if (pid_ == 0) grow(fd.get(), parent);
  }
  GrowingFile(const GrowingFile&) = delete;
  GrowingFile& operator=(const GrowingFile&) = delete;
  ~GrowingFile() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  // Whether the child is still at it; it has ended only if the growth did.
  bool still_growing() const {
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

 private:
  // In the child: only calls that are safe after fork in a threaded process.
  [[noreturn]] static void grow(int fd, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    const timespec pause{0, 1'000'000};
    for (off_t size = off_t{1} << 30; size <= off_t{8} << 40; size += off_t{1} << 30) {
      if (::ftruncate(fd, size) != 0) ::_exit(1);
      ::nanosleep(&pause, nullptr);
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
};

TEST(ReadReadyPidPosix, FileThatKeepsGrowingWithInvalidContentNamesNoPid) {
  test_support::TempDir dir;
  const std::string_view content = R"({"pid": 5})";
  const std::filesystem::path path = dir.write("brain.ready", content);
  const GrowingFile growing(path);
  test_support::eventually([&] { return std::filesystem::file_size(path) > content.size(); }, 10s, 1ms);
  ASSERT_GT(std::filesystem::file_size(path), content.size()) << "the file never grew";

  EXPECT_EQ(harness::read_ready_pid(path), std::nullopt);
  EXPECT_TRUE(growing.still_growing()) << "the read waited for the file to stop growing";
}

}  // namespace
