// The process layer's calls on POSIX (process_system.hpp): posix_spawn with
// an argument vector and a built environment, and a pidfd for every started
// process, so that nothing done to it can reach a process that merely reuses
// its pid. The captured streams' pipes are in pipes_posix.cpp.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/environment.hpp"
#include "common/pidfd.hpp"
#include "common/proc_posix.hpp"
#include "common/spawn_posix.hpp"
#include "common/taskkill_run.hpp"
#include "common/unique_fd.hpp"
#include "harness/process/process_system.hpp"

extern char** environ;

namespace harness::process_system {

using common::UniqueFd;


namespace {

// Exit code of an ended child. terminate() stands for Windows' TerminateProcess
// with exit code 1, so its own SIGKILL reads as 1; any other death by a signal
// reads as 128 + the signal, as a shell would show it.
ExitCode exit_code_from_siginfo(const siginfo_t& info, bool terminated_by_us) {
  if (info.si_code == CLD_EXITED) return static_cast<ExitCode>(info.si_status);
  if (terminated_by_us && info.si_status == SIGKILL) return 1;
  return 128 + static_cast<ExitCode>(info.si_status);
}

int signal_from_siginfo(const siginfo_t& info) { return info.si_code == CLD_EXITED ? 0 : info.si_status; }

// A candidate counts when it is a file that exec would accept, as execvp
// judges it. A look that fails for another reason than a missing or refused
// file is kept in `failed`: a program not found for it was not proved missing.
bool is_executable_file(const std::filesystem::path& candidate, std::optional<Error>& failed) {
  struct stat info {};
  int rc;
  while ((rc = ::stat(candidate.c_str(), &info)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES && errno != ELOOP && errno != ENAMETOOLONG) {
      failed = Error::last_os_error([&] { return "stat " + candidate.string(); });
    }
    return false;
  }
  return S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

std::expected<std::filesystem::path, Error> resolve_program(const std::string& name) {
  std::vector<std::filesystem::path> first_dirs;
  const auto self = common::executable_path();
  if (self) first_dirs.push_back(self->parent_path());
  const std::string path_value = common::environment_variable("PATH").value_or("");
  std::optional<Error> failed_look;
  auto found = search_program(name, first_dirs, path_value, PathStyle::posix,
                              [&](const std::filesystem::path& candidate) { return is_executable_file(candidate, failed_look); });
  if (!found && !self) return std::unexpected(unsearched_own_folder(name, self.error()));
  if (!found && failed_look) {
    Error error = std::move(*failed_look);
    error.context = "find program " + name + ": " + error.context;
    return std::unexpected(std::move(error));
  }
  return found;
}

// The argument vector and environment handed to posix_spawn, with the storage
// their pointers point into.
class SpawnVectors {
 public:
  explicit SpawnVectors(const Command& command) {
    argv_storage_.push_back(command.program);
    argv_storage_.insert(argv_storage_.end(), command.args.begin(), command.args.end());
    argv_ = pointers(argv_storage_);
    // A command that sets nothing leaves the child our environment as it is.
    if (!command.env_set.empty()) {
      for (const auto& [name, value] : merge_environment(inherited_environment(), command.env_set,
                                                         compare_names_ascii_ignore_case)) {
        env_storage_.push_back(name + "=" + value);
      }
      envp_ = pointers(env_storage_);
    }
  }

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.empty() ? environ : envp_.data(); }

 private:
  static std::vector<EnvVar> inherited_environment() {
    std::vector<EnvVar> vars;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      const auto equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      vars.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return vars;
  }

  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  std::vector<std::string> argv_storage_;
  std::vector<std::string> env_storage_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};


class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  // dup2 clears close-on-exec on the copy, so only these three reach the child.
  int dup2(int from, int to) { return ::posix_spawn_file_actions_adddup2(&actions_, from, to); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever the calling thread or the test program set for itself; with
  // `own_group` it leads a new process group, which can be ended as a whole.
  explicit SpawnAttributes(bool own_group) {
    ::posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      ::posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

int descriptor(const NativeHandle& handle) { return static_cast<int>(handle.get()); }

std::expected<ExitCode, Error> reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::unexpected(Error::last_os_error([&] { return "waitid " + std::to_string(pid); }));
  }
  return exit_code_from_siginfo(info, false);
}

// Gets to `pid`'s parent through each running process on the way, or gives
// up at the top of the tree. Each parent started no later than its child; a
// chain that says otherwise went through a pid used again since. A stat file
// that cannot be read proves nothing, and is the error.
std::expected<Lineage, Error> lineage_in_proc(pid_t pid, pid_t ancestor) {
  if (pid == ancestor) return Lineage::itself;
  auto at = common::proc::look_up_stat(pid);
  if (!at) return std::unexpected(std::move(at.error()));
  if (!*at || common::proc::has_ended((*at)->state)) return Lineage::gone;
  // A chain longer than any pid range is a loop in a table read while it changed.
  for (int steps = 0; steps < 1 << 22 && (*at)->ppid > 0; ++steps) {
    if ((*at)->ppid == ancestor) return Lineage::descendant;
    auto parent = common::proc::look_up_stat((*at)->ppid);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent || (*parent)->start_time > (*at)->start_time) return Lineage::stranger;
    at = std::move(parent);
  }
  return Lineage::stranger;
}

// Whether the pidfd's process has ended, waiting at most `grace`.
// Whether the process of `pidfd` ended within `grace`; a poll that fails
// tells nothing either way, and says why.
std::expected<bool, Error> ended_within(int pidfd, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ended{pidfd, POLLIN, 0};
    const int rc = ::poll(&ended, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return std::unexpected(Error::last_os_error("poll the pidfd of a process for its end"));
  }
}

pid_t pid_of(const Child& child) { return static_cast<pid_t>(child.pid); }

}  // namespace

struct Program::Native {
  std::filesystem::path exe;
  SpawnVectors vectors;
};

Program::Program(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Program::Program(Program&&) noexcept = default;
Program& Program::operator=(Program&&) noexcept = default;
Program::~Program() = default;

std::expected<Program, Error> prepare(const Command& command) {
  auto exe = resolve_program(command.program);
  if (!exe) return std::unexpected(exe.error());
  return Program(std::make_unique<Program::Native>(Program::Native{std::move(*exe), SpawnVectors(command)}));
}

// Descriptors 0, 1 and 2 are inherited as they are; a stream the test
// program lacks stays absent for the child.
std::expected<ChildStreams, Error> own_streams() { return ChildStreams{}; }

std::expected<NativeHandle, Error> open_null_for_reading() {
  int opened;
  do opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  while (opened < 0 && errno == EINTR);
  UniqueFd fd(opened);
  if (!fd) return std::unexpected(Error::last_os_error("open /dev/null"));
  return NativeHandle(fd.release());
}

std::expected<Child, Error> spawn(const Program& program, const ChildStreams& streams, const Placement& placement) {
  FileActions actions;
  for (auto [from, to] : {std::pair{&streams.input, STDIN_FILENO}, std::pair{&streams.output, STDOUT_FILENO},
                          std::pair{&streams.error, STDERR_FILENO}}) {
    if (!*from) continue;
    if (int rc = actions.dup2(descriptor(*from), to); rc != 0) {
      return std::unexpected(Error::from_os(rc, "posix_spawn_file_actions_adddup2"));
    }
  }
  const SpawnAttributes attributes(placement.own_group);
  const Program::Native& native = program.native();
  pid_t pid = 0;
  // posix_spawn reports the exec failure of the child itself, such as a missing file.
  const int rc = common::spawn_retrying_interrupts(&pid, native.exe.c_str(), actions.get(), attributes.get(),
                                                   native.vectors.argv(), native.vectors.envp());
  if (rc != 0) return std::unexpected(Error::from_os(rc, "posix_spawn " + native.exe.string()));

  // The child is ours and unreaped (the test program never ignores SIGCHLD),
  // so its pid cannot have been reused yet.
  auto pidfd = common::open_pidfd(pid);
  if (!pidfd) {
    ::kill(placement.own_group ? -pid : pid, SIGKILL);
    (void)reap(pid);
    return std::unexpected(std::move(pidfd.error()));
  }
  Child child;
  child.pid = static_cast<Pid>(pid);
  child.process = NativeHandle(pidfd->release());
  return child;
}

std::expected<void, Error> resume(Child&) { return {}; }

StillRunning still_running(const Child& child) {
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped: its pid stays ours until wait_for_exit.
  while (::waitid(P_PIDFD, static_cast<id_t>(child.process.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return {};
  }
  if (info.si_pid == 0) return {RunState::not_exited, 0};
  return {RunState::exited, exit_code_from_siginfo(info, child.terminated_by_us), signal_from_siginfo(info)};
}

std::expected<void, Error> terminate(Child& child) {
  auto sent = common::signal_pidfd(descriptor(child.process), SIGKILL);
  if (sent) {
    child.terminated_by_us = true;
    return {};
  }
  if (sent.error().code == ESRCH) return {};  // already ended
  Error error = std::move(sent.error());
  error.context += " " + std::to_string(child.pid);
  return std::unexpected(std::move(error));
}

std::expected<ExitCode, Error> wait_for_exit(Child& child) {
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(child.process.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::unexpected(Error::last_os_error([&] { return "waitid " + std::to_string(child.pid); }));
  }
  return exit_code_from_siginfo(info, child.terminated_by_us);
}

std::expected<std::optional<ExitCode>, Error> wait_for_exit_within(Child& child, std::chrono::milliseconds limit) {
  const auto ended = ended_within(descriptor(child.process), limit);
  if (!ended) return std::unexpected(ended.error());
  if (!*ended) return std::nullopt;
  auto code = wait_for_exit(child);
  if (!code) return std::unexpected(std::move(code.error()));
  return *code;
}

namespace {
bool pid_in_range(Pid pid) { return pid != 0 && pid <= static_cast<Pid>(std::numeric_limits<pid_t>::max()); }
}  // namespace

std::expected<Lineage, Error> lineage_below(const Child& child, Pid pid) {
  // Ended: nothing can be its descendant any more. Unreaped, its pid cannot
  // have been given to another process.
  if (common::has_ended(descriptor(child.process))) return Lineage::gone;
  if (!pid_in_range(pid)) return Lineage::gone;
  return lineage_in_proc(static_cast<pid_t>(pid), pid_of(child));
}

// The pidfd is opened first: if its process still runs after the check,
// the pid was its own all along, and the check was of it. Stopped, it cannot
// end by itself and free its pid before the kill; it is checked once more
// stopped, since it may have left the tree (its parent ended) in between.
std::expected<Hold, Error> hold_below(const Child& child, Pid pid) {
  if (common::has_ended(descriptor(child.process)) || !pid_in_range(pid)) return Hold{};
  auto pidfd = common::open_pidfd(static_cast<pid_t>(pid));
  if (!pidfd) {
    if (pidfd.error().code == ESRCH) return Hold{};
    return std::unexpected(std::move(pidfd.error()));
  }
  Held held{pid, NativeHandle(pidfd->release()), false};
  auto judge = [&]() -> std::expected<Lineage, Error> {
    auto lineage = lineage_below(child, pid);
    if (lineage && *lineage == Lineage::descendant && common::has_ended(descriptor(held.process))) return Lineage::gone;
    return lineage;
  };
  auto before = judge();
  if (!before || *before != Lineage::descendant) return before ? std::expected<Hold, Error>(Hold{*before, {}}) : std::unexpected(std::move(before.error()));
  if (auto stopped = common::signal_pidfd(descriptor(held.process), SIGSTOP); !stopped) {
    if (stopped.error().code == ESRCH) return Hold{};
    Error error = std::move(stopped.error());
    error.context += " SIGSTOP " + std::to_string(pid);
    return std::unexpected(std::move(error));
  }
  held.stopped = true;
  auto after = judge();
  if (!after) {
    let_go_of(held);
    return std::unexpected(std::move(after.error()));
  }
  if (*after != Lineage::descendant) {
    let_go_of(held);
    return Hold{*after, {}};
  }
  // Its start, read while it is held: it can still be killed by another (its
  // broker, say) and its pid used again before taskkill looks it up, and
  // the start is how taskkill then tells the two apart.
  auto stat = common::proc::look_up_stat(static_cast<pid_t>(pid));
  if (!stat || !*stat || common::has_ended(descriptor(held.process))) {
    let_go_of(held);
    if (!stat) return std::unexpected(std::move(stat.error()));
    return Hold{};
  }
  held.start_ticks = (*stat)->start_time;
  return Hold{Lineage::descendant, std::move(held)};
}

std::expected<bool, Error> held_ended_within(const Held& held, std::chrono::milliseconds grace) {
  if (!held.process) return false;
  return ended_within(descriptor(held.process), grace);
}

std::vector<EnvVar> held_identity(const Held& held) {
  if (!held.process) return {};
  return {{std::string(common::taskkill_started_variable), std::to_string(held.pid) + ":" + std::to_string(held.start_ticks)}};
}

// A stopped process is never left stopped: whatever became of the kill, it
// is continued before its pidfd goes.
void let_go_of(Held& held) {
  if (held.stopped && held.process) (void)common::signal_pidfd(descriptor(held.process), SIGCONT);
  held.stopped = false;
  held.process.reset();
}

std::intptr_t group_handle(const Child& child) { return child.process.get(); }

// While the leader is unreaped the group's id cannot be given to another, so
// ending the group by that id is safe.
void end_group(const Child& child) { ::kill(-pid_of(child), SIGKILL); }

void let_go(Child&) {}

Error released_error(const char* what) { return Error::from_os(EBADF, std::string(what) + " a released process"); }

}  // namespace harness::process_system
