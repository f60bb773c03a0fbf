// The process layer on POSIX: posix_spawn with an argument vector and a built
// environment, pipes drained with poll (pipes_posix.cpp), and a pidfd for
// every started process so that terminate can never reach a process that
// merely reuses its pid.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <system_error>
#include <vector>

#include "common/environment.hpp"
#include "common/pidfd.hpp"
#include "common/proc_posix.hpp"
#include "common/unique_fd.hpp"
#include "harness/pipes_posix.hpp"
#include "harness/process.hpp"

extern char** environ;

namespace harness {

using common::UniqueFd;

struct StartedProcess::Impl {
  pid_t pid = 0;
  UniqueFd pidfd;
  bool terminated_by_us = false;
  std::optional<ExitCode> reaped_exit_code;  // set once wait_for_exit has reaped it
};

namespace {

// Serialises the creation of children across every thread of the program.
// With every descriptor close-on-exec nothing leaks without it; it is kept so
// that both platforms create children under the same rule.
std::mutex child_creation_lock;

// Exit code of an ended child. terminate() stands for Windows' TerminateProcess
// with exit code 1, so its own SIGKILL reads as 1; any other death by a signal
// reads as 128 + the signal, as a shell would show it.
ExitCode exit_code_from_siginfo(const siginfo_t& info, bool terminated_by_us) {
  if (info.si_code == CLD_EXITED) return static_cast<ExitCode>(info.si_status);
  if (terminated_by_us && info.si_status == SIGKILL) return 1;
  return 128 + static_cast<ExitCode>(info.si_status);
}

int signal_from_siginfo(const siginfo_t& info) { return info.si_code == CLD_EXITED ? 0 : info.si_status; }

// A candidate counts when it is a file that exec would accept, as execvp judges it.
bool is_executable_file(const std::filesystem::path& candidate) {
  struct stat info {};
  return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

std::expected<std::filesystem::path, Error> resolve_program(const std::string& name) {
  std::vector<std::filesystem::path> first_dirs;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) first_dirs.push_back(self.parent_path());
  const std::string path_value = common::environment_variable("PATH").value_or("");
  return search_program(name, first_dirs, path_value, PathStyle::posix, is_executable_file);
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

enum class Group { ours, own };

class SpawnAttributes {
 public:
  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever the calling thread or the test program set for itself; with
  // Group::own it leads a new process group, which can be ended as a whole.
  explicit SpawnAttributes(Group group) {
    ::posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == Group::own) {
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

std::expected<pid_t, Error> spawn(const std::filesystem::path& exe, const SpawnVectors& vectors,
                                  const posix_spawn_file_actions_t* actions, Group group = Group::ours) {
  SpawnAttributes attributes(group);
  pid_t pid = 0;
  // posix_spawn reports the exec failure of the child itself, such as a missing file.
  const int rc = ::posix_spawn(&pid, exe.c_str(), actions, attributes.get(), vectors.argv(), vectors.envp());
  if (rc != 0) return std::unexpected(Error::from_os(rc, "posix_spawn " + exe.string()));
  return pid;
}

std::expected<UniqueFd, Error> open_null_for_reading() {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(Error::last_os_error("open /dev/null"));
  return fd;
}

std::expected<ExitCode, Error> reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::unexpected(Error::last_os_error([&] { return "waitid " + std::to_string(pid); }));
  }
  return exit_code_from_siginfo(info, false);
}

// Gets to `pid`'s parent through each running process on the way, or gives
// up at the top of the tree. Each parent started no later than its child; a
// chain that says otherwise went through a pid used again since.
Lineage lineage_in_proc(pid_t pid, pid_t ancestor) {
  if (pid == ancestor) return Lineage::itself;
  std::optional<common::proc::ProcStat> at = common::proc::read_stat(pid);
  if (!at || common::proc::has_ended(at->state)) return Lineage::gone;
  // A chain longer than any pid range is a loop in a table read while it changed.
  for (int steps = 0; steps < 1 << 22 && at->ppid > 0; ++steps) {
    if (at->ppid == ancestor) return Lineage::descendant;
    const std::optional<common::proc::ProcStat> parent = common::proc::read_stat(at->ppid);
    if (!parent || parent->start_time > at->start_time) return Lineage::stranger;
    at = parent;
  }
  return Lineage::stranger;
}

// A run's child, the leader of a group of its own. While it is unreaped the
// group's id cannot be given to another, so ending the group by that id is safe.
class GroupInFlight final : public ChildGroup {
 public:
  GroupInFlight(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  Pid pid() const override { return static_cast<Pid>(pid_); }
  std::intptr_t handle() const override { return pidfd_; }
  void end() const override { ::kill(-pid_, SIGKILL); }

 private:
  pid_t pid_;
  int pidfd_;
};

}  // namespace

StartedProcess::StartedProcess() = default;
StartedProcess::StartedProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StartedProcess::StartedProcess(StartedProcess&&) noexcept = default;
StartedProcess& StartedProcess::operator=(StartedProcess&&) noexcept = default;
StartedProcess::~StartedProcess() = default;

Pid StartedProcess::pid() const { return impl_ ? static_cast<Pid>(impl_->pid) : 0; }

StillRunning StartedProcess::still_running() {
  if (!impl_) return {};
  if (impl_->reaped_exit_code) return {RunState::exited, *impl_->reaped_exit_code};
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped: its pid stays ours until wait_for_exit.
  while (::waitid(P_PIDFD, static_cast<id_t>(impl_->pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return {};
  }
  if (info.si_pid == 0) return {RunState::not_exited, 0};
  return {RunState::exited, exit_code_from_siginfo(info, impl_->terminated_by_us), signal_from_siginfo(info)};
}

Lineage StartedProcess::lineage_of(Pid pid) const {
  // Not ours any more, or ended: nothing can be its descendant. Unreaped, its
  // pid cannot have been given to another process.
  if (!impl_ || impl_->reaped_exit_code || common::has_ended(impl_->pidfd)) {
    return pid == static_cast<Pid>(impl_ ? impl_->pid : 0) ? Lineage::itself : Lineage::gone;
  }
  if (pid == 0 || pid > static_cast<Pid>(std::numeric_limits<pid_t>::max())) return Lineage::gone;
  return lineage_in_proc(static_cast<pid_t>(pid), impl_->pid);
}

std::expected<void, Error> StartedProcess::terminate() {
  if (!impl_) return std::unexpected(Error::from_os(EBADF, "terminate a released process"));
  if (impl_->reaped_exit_code) return {};
  auto sent = common::signal_pidfd(impl_->pidfd, SIGKILL);
  if (sent) {
    impl_->terminated_by_us = true;
    return {};
  }
  if (sent.error().code == ESRCH) return {};  // already ended
  Error error = std::move(sent.error());
  error.context += " " + std::to_string(impl_->pid);
  return std::unexpected(std::move(error));
}

std::expected<ExitCode, Error> StartedProcess::wait_for_exit() {
  if (!impl_) return std::unexpected(Error::from_os(EBADF, "wait for a released process"));
  if (impl_->reaped_exit_code) return *impl_->reaped_exit_code;
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(impl_->pidfd.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::unexpected(Error::last_os_error([&] { return "waitid " + std::to_string(impl_->pid); }));
  }
  impl_->reaped_exit_code = exit_code_from_siginfo(info, impl_->terminated_by_us);
  return *impl_->reaped_exit_code;
}

void StartedProcess::release() { impl_.reset(); }

std::intptr_t StartedProcess::handle() const { return impl_ ? impl_->pidfd.get() : -1; }

std::expected<StartedProcess, Error> start_inherited(const Command& command) {
  auto exe = resolve_program(command.program);
  if (!exe) return std::unexpected(exe.error());
  const SpawnVectors vectors(command);

  std::expected<pid_t, Error> pid;
  {
    // Descriptors 0, 1 and 2 are inherited as they are; a stream the test
    // program lacks stays absent for the child.
    std::lock_guard lock(child_creation_lock);
    pid = spawn(*exe, vectors, nullptr);
  }
  if (!pid) return std::unexpected(pid.error());

  // The child is ours and unreaped (the test program never ignores SIGCHLD),
  // so its pid cannot have been reused yet.
  auto pidfd = common::open_pidfd(*pid);
  if (!pidfd) {
    ::kill(*pid, SIGKILL);
    (void)reap(*pid);
    return std::unexpected(std::move(pidfd.error()));
  }
  auto impl = std::make_unique<StartedProcess::Impl>();
  impl->pid = *pid;
  impl->pidfd = std::move(*pidfd);
  return StartedProcess(std::move(impl));
}

std::expected<Captured, RunError> run_to_completion(const Command& command, const RunLimits& limits) {
  auto start_error = [](Error error) { return std::unexpected(RunError{RunError::Stage::start, std::move(error)}); };
  auto exe = resolve_program(command.program);
  if (!exe) return start_error(exe.error());
  const SpawnVectors vectors(command);

  pid_t pid = 0;
  UniqueFd out_read;
  UniqueFd err_read;
  std::shared_lock registering(detail::run_registration_lock());
  {
    std::lock_guard lock(child_creation_lock);
    auto null_in = open_null_for_reading();
    if (!null_in) return start_error(null_in.error());
    auto out_pipe = make_pipe();
    if (!out_pipe) return start_error(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return start_error(err_pipe.error());

    FileActions actions;
    for (auto [from, to] : {std::pair{null_in->get(), STDIN_FILENO}, std::pair{out_pipe->write_end.get(), STDOUT_FILENO},
                            std::pair{err_pipe->write_end.get(), STDERR_FILENO}}) {
      if (int rc = actions.dup2(from, to); rc != 0) return start_error(Error::from_os(rc, "posix_spawn_file_actions_adddup2"));
    }
    // A group of its own: at its time limit it is ended with everything it started.
    auto spawned = spawn(*exe, vectors, actions.get(), Group::own);
    if (!spawned) return start_error(spawned.error());
    pid = *spawned;
    out_read = std::move(out_pipe->read_end);
    err_read = std::move(err_pipe->read_end);
    // The null device and both write ends close here, still under the lock:
    // from now on only the child holds the write ends, so its exit ends the pipes.
  }

  auto pidfd = common::open_pidfd(pid);
  if (!pidfd) {
    ::kill(-pid, SIGKILL);
    (void)reap(pid);
    return start_error(std::move(pidfd.error()));
  }
  const GroupInFlight group(pid, pidfd->get());
  detail::TrackedRun tracked(group);
  registering.unlock();
  auto drained = drain_within(RunningChild{pid, pidfd->get(), out_read.get(), err_read.get()}, limits);
  if (!drained) {
    // Reading failed: the child is ended and reaped all the same, never left behind.
    group.end();
    tracked.finish();
    (void)reap(pid);
    return std::unexpected(RunError{RunError::Stage::read, drained.error()});
  }
  // What the group started in the moment it was ended goes with it too, while
  // the unreaped child still holds the group's id.
  if (drained->ended_at_limit) group.end();
  tracked.finish();
  auto code = reap(pid);
  if (!code) return std::unexpected(RunError{RunError::Stage::wait, code.error()});
  Captured captured{*code, drained->out.text(), drained->err.text(), drained->ended_at_limit,
                    std::move(drained->holding_output)};
  return captured;
}

}  // namespace harness
