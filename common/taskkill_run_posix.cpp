// The bounded tree kill on Linux: posix_spawn with the output to /dev/null,
// its end awaited through a pidfd, which no reused pid can redirect.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/pidfd.hpp"
#include "common/spawn_posix.hpp"
#include "common/taskkill_run.hpp"

extern char** environ;

namespace common {

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// Collecting the status frees the pid, so this comes last and once per child: afterwards the
// number may belong to another process. A signal that interrupts the wait only restarts it.
std::expected<std::uint32_t, Error> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error::last_os_error([&] { return "waitpid " + std::to_string(pid); }));
  }
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  // A child ended by a signal has no exit code and gets the shell's convention instead: SIGKILL,
  // 9, gives 137.
  return static_cast<std::uint32_t>(128 + WTERMSIG(status));
}

}  // namespace

std::expected<TaskkillRun, Error> TaskkillRun::start(const std::filesystem::path& directory, std::uint32_t pid,
                                                     std::optional<std::uint64_t> start_ticks) {
  const std::string program = (directory / "taskkill").string();
  const std::string pid_text = std::to_string(pid);
  SpawnSetup setup;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    ::posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  // A spawned child inherits the calling thread's signal mask, and exec keeps it; with the empty
  // set no signal blocked here stays blocked in taskkill.
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&setup.attributes, &none);
  ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK);
  const char* argv[] = {"taskkill", "/PID", pid_text.c_str(), "/F", "/T", nullptr};
  // The environment as it is, with the start the process must have.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited entry is dropped even when start_ticks is empty: it could name another
    // process's start, and beside a new one the variable would stand twice.
    if (!std::string_view(*entry).starts_with(std::string(taskkill_started_variable) + "=")) variables.emplace_back(*entry);
  }
  if (start_ticks) {
    // Pid 4242 with 98765 ticks gives the value 4242:98765.
    variables.push_back(std::string(taskkill_started_variable) + "=" + pid_text + ":" + std::to_string(*start_ticks));
  }
  std::vector<char*> envp;
  // Pointers are taken only once variables is complete: a later push_back could move the strings
  // and leave envp dangling.
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  const int rc = spawn_retrying_interrupts(&child, program.c_str(), &setup.actions, &setup.attributes,
                                           const_cast<char* const*>(argv), envp.data());
  if (rc != 0) return std::unexpected(Error::from_os(rc, "posix_spawn " + program));
  // Our child, unreaped: its pid is its own until the wait.
  auto pidfd = open_pidfd(child);
  // Without a pidfd the wait could not be bounded, so the child is ended and reaped here, not left
  // running or as a zombie.
  if (!pidfd) {
    ::kill(child, SIGKILL);
    (void)reap(child);
    return std::unexpected(pidfd.error());
  }
  return TaskkillRun(static_cast<std::uint32_t>(child), NativeHandle(pidfd->release()));
}

std::expected<std::uint32_t, Error> TaskkillRun::finish_by(std::chrono::steady_clock::time_point deadline) {
  const auto pid = static_cast<pid_t>(pid_);
  pollfd ended{static_cast<int>(process_.get()), POLLIN, 0};
  for (;;) {
    // Worked out anew on each pass, so interruptions don't stretch the deadline. Rounding up makes
    // 0.3 ms left 1, not 0. A deadline already past is clamped to 0: poll still looks once, and a
    // child that has ended is reported by its code.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const int ready = ::poll(&ended, 1, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
    if (ready > 0) return reap(pid);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      // Built first, since the calls below may overwrite errno.
      Error error = Error::last_os_error("poll taskkill");
      (void)signal_pidfd(static_cast<int>(process_.get()), SIGKILL);
      (void)reap(pid);
      return std::unexpected(std::move(error));
    }
    (void)signal_pidfd(static_cast<int>(process_.get()), SIGKILL);
    (void)reap(pid);
    return std::unexpected(Error{0, "taskkill /PID", "not done by its deadline, ended"});
  }
}

}  // namespace common
