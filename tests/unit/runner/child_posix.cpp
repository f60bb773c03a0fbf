/*
 * Starts programs for the runner's tests and watches them from outside. start_child and run_child
 * go through CapturedChild, while BareChild forks and execs by itself to arrange closed
 * descriptors or a process limit; both leave out the variables that steer the runner. BareChild
 * keeps the pid until the child is reaped and then sets it to -1, which turns later signals, waits
 * and the destructor into no-ops. The two /proc watchers and wait_for share one polling loop.
 */
#include "child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/unique_fd.hpp"

extern char** environ;

namespace runner_test {

namespace {

// The "=" makes the first two match a whole name: NO_COLOR=1 is withheld, NO_COLOR_X=1 is not. The
// last is a prefix for a family of names.
bool steers_the_runner(std::string_view entry) {
  return entry.starts_with("BRAIN_SPLIT_TEST_THREADS=") || entry.starts_with("NO_COLOR=") ||
         entry.starts_with("RUNNER_FIXTURE_");
}

using Clock = std::chrono::steady_clock;

// Polls `holds` until it is true or the time is up.
template <class Predicate>
bool eventually(std::chrono::milliseconds timeout, Predicate holds) {
  const auto deadline = Clock::now() + timeout;
  // The condition is tested before the clock, so even a zero timeout gets one try.
  while (!holds()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The pointers lead into the strings' own buffers, so the vector must outlive them and stay
// unchanged. The closing null is the end mark that execve needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

constexpr uid_t nobody = 65534;

// In the forked child, where only async-signal-safe calls may be made: all
// that needs memory was prepared before the fork.
[[noreturn]] void become_child(char* const* argv, char* const* envp, const BareOptions& options, bool as_root) {
  // Status 125 means that the set-up failed, 127 that the exec did. _exit skips the exit handlers
  // and stream buffers copied from the parent.
  if (options.out >= 0 && ::dup2(options.out, STDOUT_FILENO) < 0) ::_exit(125);
  if (options.err >= 0 && ::dup2(options.err, STDERR_FILENO) < 0) ::_exit(125);
  // Comes after the redirections, so a descriptor listed here ends up closed even if it was just
  // redirected.
  for (int fd : options.closed) ::close(fd);
  // The groups are changed before the user, because after setuid the process has lost the right to
  // change them.
  if (options.process_limit) {
    // The user first, while the old limit holds: a setuid past the new limit
    // would make the exec fail instead of the threads.
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(125);
    // Soft and hard limit are equal, so a program without root's rights cannot raise its limit
    // again.
    const rlimit limit{*options.process_limit, *options.process_limit};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(125);
  }
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

test_support::CapturedChild start_child(const std::string& program, const std::vector<std::string>& args,
                                        const ChildOptions& options) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ChildOptions child{.withhold = steers_the_runner};
  for (const auto& [name, value] : options.env_set) child.env.emplace_back(name, value);
  // Declared outside the block because child.out holds only the number: the file must stay open
  // until CapturedChild is constructed.
  common::UniqueFd file;
  if (options.stdout_path) {
    // There is no O_CREAT, so the path must already exist, as a device such as /dev/full does.
    file.reset(::open(options.stdout_path->c_str(), O_WRONLY | O_CLOEXEC));
    if (!file) throw std::runtime_error("open " + *options.stdout_path + ": " + std::strerror(errno));
    child.out = file.get();
  }
  return test_support::CapturedChild(argv, child);
}

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const ChildOptions& options) {
  return start_child(program, args, options).finish(120s);
}

BareChild::BareChild(const std::string& program, const std::vector<std::string>& args, const BareOptions& options) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!steers_the_runner(*entry)) env.emplace_back(*entry);
  }
  // Taken only when both vectors are complete, since further growth could move the strings and
  // leave the pointers stale.
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> env_pointers = pointers(env);
  const bool as_root = ::geteuid() == 0;

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) become_child(argv_pointers.data(), env_pointers.data(), options, as_root);
}

BareChild::~BareChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // A signal handled in the test may interrupt the wait; giving up then would leave a zombie.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void BareChild::signal(int signal) const {
  // The guard matters: kill with pid -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

std::optional<int> BareChild::wait_for(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  // waitpid gives 0 while the child runs. An error is not the pid either, so it also ends in
  // nullopt after the full timeout.
  if (!eventually(timeout, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return std::nullopt;
  // Once reaped, the number may go to another process, so it must not be signalled again. A second
  // call returns nullopt at once.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Linux keeps at most 15 bytes of a thread's name, so a longer prefix never matches:
// hang_until_interrupted shows as "hang_until_inte".
bool wait_for_thread(pid_t pid, std::string_view prefix, std::chrono::milliseconds timeout) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  return eventually(timeout, [&] {
    std::error_code error;
    // If the process is gone, the error code form yields an empty range instead of throwing, and
    // the poll goes on.
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      if (name.starts_with(prefix)) return true;
    }
    return false;
  });
}

bool wait_for_blocked_signal(pid_t pid, int signal, std::chrono::milliseconds timeout) {
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  return eventually(timeout, [&] {
    // Opened anew on each pass to read the current mask. For SIGINT, signal 2, a mask ending in 2
    // shifted right by 1 leaves the lowest bit set.
    std::ifstream status(status_path);
    for (std::string line; std::getline(status, line);) {
      // A hexadecimal mask in which signal n is bit n - 1.
      if (line.starts_with("SigBlk:")) return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) != 0;
    }
    return false;
  });
}

}  // namespace runner_test
