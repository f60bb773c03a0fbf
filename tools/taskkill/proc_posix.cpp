// /proc and pidfds, read so that a failure is never taken for an answer: a
// process counts as gone only when two independent calls agree that it is
// (a missing /proc entry and a pidfd that reads as ended, or that cannot be
// opened for want of the process), and every other failure is an Error.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "common/pidfd.hpp"
#include "tools/taskkill/posix.hpp"

namespace taskkill::posix {

namespace {

using common::UniqueFd;

// What a read of a process's /proc file answers when it has no process.
bool means_no_process(int code) { return code == ENOENT || code == ESRCH; }

std::string stat_path(pid_t pid) { return "/proc/" + std::to_string(pid) + "/stat"; }

// The first KiB of a small /proc file, or the failed call.
std::expected<std::string, Error> read_small_file(const std::string& path) {
  UniqueFd file;
  for (;;) {
    file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file) break;
    if (errno != EINTR) return std::unexpected(Error::last_os_error([&] { return "open " + path; }));
  }
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(file.get(), buffer, sizeof buffer)) < 0) {
    if (errno != EINTR) return std::unexpected(Error::last_os_error([&] { return "read " + path; }));
  }
  return std::string(buffer, static_cast<std::size_t>(n));
}

// A whole /proc file, however long.
std::expected<std::string, Error> read_whole_file(const std::string& path) {
  UniqueFd file;
  for (;;) {
    file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file) break;
    if (errno != EINTR) return std::unexpected(Error::last_os_error([&] { return "open " + path; }));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) return text;
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return std::unexpected(Error::last_os_error([&] { return "read " + path; }));
    }
  }
}

// A stat file, or nothing when its process is gone.
std::expected<std::optional<ProcStat>, Error> read_stat_at(const std::string& path, pid_t pid) {
  auto text = read_small_file(path);
  if (!text) {
    if (means_no_process(text.error().code)) return std::optional<ProcStat>();
    return std::unexpected(text.error());
  }
  auto stat = common::proc::parse_stat(*text, pid);
  if (!stat) return std::unexpected(Error::from_os(EIO, "parse " + path + ": not a stat line"));
  return stat;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Calls `visit` with every number that names an entry of `path`, until it
// returns an error.
std::expected<void, Error> each_numbered_entry(const std::string& path,
                                               const std::function<std::expected<void, Error>(pid_t)>& visit) {
  std::unique_ptr<DIR, DirCloser> dir;
  for (;;) {
    dir.reset(::opendir(path.c_str()));
    if (dir) break;
    if (errno != EINTR) return std::unexpected(Error::last_os_error([&] { return "opendir " + path; }));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno == 0) return {};
      // readdir keeps its place when getdents is interrupted.
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os_error([&] { return "readdir " + path; }));
    }
    pid_t number = 0;
    const char* name = entry->d_name;
    auto [end, error] = std::from_chars(name, name + std::strlen(name), number);
    if (error != std::errc{} || *end != '\0' || number <= 0) continue;
    if (auto visited = visit(number); !visited) return visited;
  }
}

// Is thread state `state` still? Stopped, gone, or in uninterruptible sleep. A
// thread leaves that sleep only through the kernel's signal check, where its
// pending SIGSTOP holds it; and the parent of a vfork() child sleeps there
// until the child, which the walk finds and ends too, execs or ends: waiting
// for it to stop would never end.
bool is_still_state(char state) {
  switch (state) {
    case 'T': case 't': case 'Z': case 'X': case 'x': case 'D': return true;
    default: return false;
  }
}

}  // namespace

std::expected<std::optional<ProcStat>, Error> read_stat(pid_t pid) { return read_stat_at(stat_path(pid), pid); }

std::expected<std::vector<ProcStat>, Error> list_processes() {
  std::vector<ProcStat> processes;
  auto listed = each_numbered_entry("/proc", [&](pid_t pid) -> std::expected<void, Error> {
    auto stat = read_stat(pid);
    if (!stat) return std::unexpected(stat.error());
    if (*stat) {
      processes.push_back(**stat);
      return {};
    }
    // Listed, then its file missing: gone, or a failure that says so. Only a
    // pidfd refused for want of the process settles it.
    auto held = hold(pid);
    if (!held) return std::unexpected(held.error());
    if (*held) processes.push_back((*held)->stat);
    return {};
  });
  if (!listed) return std::unexpected(listed.error());
  return processes;
}

bool lists_children() { return ::access("/proc/thread-self/children", R_OK) == 0; }

std::expected<std::vector<pid_t>, Error> children_of(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<pid_t> children;
  auto listed = each_numbered_entry(tasks, [&](pid_t tid) -> std::expected<void, Error> {
    const std::string path = tasks + "/" + std::to_string(tid) + "/children";
    auto text = read_whole_file(path);
    if (!text) {
      // A thread that ended has none.
      if (means_no_process(text.error().code)) return {};
      return std::unexpected(text.error());
    }
    for (std::string_view rest = *text; !rest.empty();) {
      pid_t child = 0;
      auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), child);
      if (error != std::errc{}) return std::unexpected(Error::from_os(EIO, "parse " + path));
      children.push_back(child);
      rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (!rest.empty() && rest.front() == '\n') break;
    }
    return {};
  });
  if (!listed) {
    if (means_no_process(listed.error().code)) return children;
    return std::unexpected(listed.error());
  }
  return children;
}

std::expected<bool, Error> every_thread_still(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  bool still = true;
  auto listed = each_numbered_entry(tasks, [&](pid_t tid) -> std::expected<void, Error> {
    auto stat = read_stat_at(tasks + "/" + std::to_string(tid) + "/stat", tid);
    if (!stat) return std::unexpected(stat.error());
    if (*stat && !is_still_state((*stat)->state)) still = false;
    return {};
  });
  if (!listed) {
    // A process that has ended has no task directory: it is still.
    if (means_no_process(listed.error().code)) return true;
    return std::unexpected(listed.error());
  }
  return still;
}

std::expected<std::optional<Held>, Error> hold(pid_t pid) {
  auto pidfd = common::open_pidfd(pid);
  if (!pidfd) {
    if (pidfd.error().code != ESRCH) return std::unexpected(pidfd.error());
    // No process, says pidfd_open: so must /proc.
    auto stat = read_stat(pid);
    if (!stat) return std::unexpected(stat.error());
    if (!*stat) return std::optional<Held>();
    return std::unexpected(Error::from_os(ESRCH, "pidfd_open " + std::to_string(pid) + " (its /proc entry exists)"));
  }
  auto stat = read_stat(pid);
  if (!stat) return std::unexpected(stat.error());
  // Read before it ended: the stat is that of the pidfd's process, which
  // keeps its pid while it lives. A missing stat of a live one is a failure.
  auto ended = posix::has_ended(*pidfd);
  if (!ended) return std::unexpected(ended.error());
  if (*ended) return std::optional<Held>();
  if (!*stat) return std::unexpected(Error::from_os(ENOENT, "open " + stat_path(pid) + " of a live process"));
  return std::optional<Held>(Held{**stat, std::move(*pidfd)});
}

std::expected<bool, Error> wait_ended(const UniqueFd& pidfd, int timeout_ms) {
  pollfd ended{pidfd.get(), POLLIN, 0};
  for (;;) {
    const int n = ::poll(&ended, 1, timeout_ms);
    if (n >= 0) return n == 1;
    // Retried with the whole timeout: an interrupt can only lengthen the wait.
    if (errno != EINTR) return std::unexpected(Error::last_os_error("poll pidfd"));
  }
}

std::expected<bool, Error> has_ended(const UniqueFd& pidfd) { return wait_ended(pidfd, 0); }

std::expected<void, Error> send_signal(const UniqueFd& pidfd, int signal) {
  for (;;) {
    auto sent = common::signal_pidfd(pidfd, signal);
    if (sent || sent.error().code != EINTR) return sent;
  }
}

}  // namespace taskkill::posix
