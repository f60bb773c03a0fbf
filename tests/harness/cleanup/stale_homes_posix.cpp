// Whether a run lives, and whose an entry is, on Linux: /proc and lstat.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/proc_posix.hpp"
#include "harness/cleanup/stale_homes_system.hpp"

namespace harness::cleanup::detail {

namespace {

// Retried when interrupted; false with errno set otherwise.
bool stat_of(const char* path, struct stat& info, bool follow) {
  for (;;) {
    const int result = follow ? ::stat(path, &info) : ::lstat(path, &info);
    if (result == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Gone for sure: /proc lists no such pid. Any other failure proves nothing.
bool no_such_process(const std::string& proc_dir) {
  struct stat info{};
  return !stat_of(proc_dir.c_str(), info, true) && errno == ENOENT;
}

}  // namespace

std::expected<RunMark, Error> own_mark() {
  struct stat space{};
  if (!stat_of("/proc/self/ns/pid", space, true)) return std::unexpected(Error::last_os_error("stat /proc/self/ns/pid"));
  const pid_t pid = ::getpid();
  const auto stat = common::proc::read_stat(pid);
  if (!stat) return std::unexpected(Error::from_os(ENOENT, "read /proc/self/stat"));
  return RunMark{static_cast<std::uint64_t>(space.st_ino), static_cast<Pid>(pid), stat->start_time};
}

RunState state_of(const RunMark& mark) {
  const std::string proc_dir = "/proc/" + std::to_string(mark.pid);
  const auto stat = common::proc::read_stat_file((proc_dir + "/stat").c_str(), static_cast<pid_t>(mark.pid));
  if (!stat) return no_such_process(proc_dir) ? RunState::ended : RunState::unknown;
  // The pid used again by a later process, or the run a zombie now.
  if (stat->start_time != mark.start || common::proc::has_ended(stat->state)) return RunState::ended;
  return RunState::lives;
}

void write_to_standard_error(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t wrote = ::write(STDERR_FILENO, text.data() + at, text.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    at += static_cast<std::size_t>(wrote);
  }
}

bool is_own_directory(const std::filesystem::path& path) {
  struct stat info{};
  return stat_of(path.c_str(), info, false) && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace harness::cleanup::detail
