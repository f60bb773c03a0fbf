/*
 * Starts child processes for tests, reads their output through pipes and sees that they are killed
 * and reaped. Child starts through spawn() and CapturedChild adds two pipes that read_some()
 * drains, while BareChild forks by hand to change what the child starts with. In these classes a
 * positive pid_ means a child not yet reaped; reaping sets it to -1, after which signals and
 * destructors leave the pid alone. run() joins the steps: start, read to the end, finish.
 */
#include "support/child_posix.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/eventually.hpp"

extern char** environ;

namespace test_support {

namespace {

using common::UniqueFd;
using Clock = std::chrono::steady_clock;

// Builds the "NAME=value" list in two passes: the inherited entries that are neither changed nor
// withheld, then the changes that carry a value. A change to nullopt therefore removes the
// variable, as it is dropped in the first pass and not added in the second. `withhold` is not
// asked about changed variables, and an empty one withholds nothing.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes,
                                           const std::function<bool(std::string_view)>& withhold) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool changed = false;
    for (const auto& change : changes) changed = changed || change.first == name;
    if (!changed && !(withhold && withhold(text))) env.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The list ends in a null pointer, as exec requires. The pointers lead into `strings`, which must
// stay alive and unmodified for as long as the list is used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const ChildOptions& options) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (options.in >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, options.in, STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // dup2 leaves the copy without close-on-exec, so a pipe end made with O_CLOEXEC reaches the
  // child as its standard descriptor and under no other number.
  if (options.out >= 0) ::posix_spawn_file_actions_adddup2(&actions, options.out, STDOUT_FILENO);
  if (options.err >= 0) ::posix_spawn_file_actions_adddup2(&actions, options.err, STDERR_FILENO);
  if (!options.dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  if (options.new_session) ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  // Copied because the argument list is made of non-const char pointers.
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = child_environment(options.env, options.withhold);
  auto arg_pointers = pointers(args);
  auto env_pointers = pointers(vars);
  pid_t pid = -1;
  // No search of PATH takes place, so argv[0] has to be a path to the program. The error comes
  // back as the return value, not in errno.
  const int rc = ::posix_spawn(&pid, args.at(0).c_str(), &actions, &attributes, arg_pointers.data(),
                               env_pointers.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("posix_spawn " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// Follows the shell's convention: a child ended by SIGKILL (9) gives 137. An ordinary exit with
// 137 looks the same.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps the child `pid` once it has ended, if it does within `timeout`: its
// exit status, as decode() gives it.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  // WNOHANG makes each poll return at once, with 0 while the child runs. The polling stops at the
  // first success, so a reaped pid is not waited for again. A timeout of zero still looks at the
  // child.
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout, 2ms)) return std::nullopt;
  return decode(status);
}

// `pid` must be a child not yet reaped: until then the system keeps the number from being given to
// another process. The wait is repeated when a signal handler interrupts it, or a zombie would
// stay behind.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  // Close-on-exec keeps both ends out of other children. One that inherited a write end would hold
  // the stream open, and the reader would not see its end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Starts the child on the write ends of two new pipes, whose read ends go to
// `out` and `err`; the write ends close on return, so the streams end when
// the child's holders do.
Child start_captured(const std::vector<std::string>& argv, ChildOptions& options, UniqueFd& out, UniqueFd& err) {
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  // With a descriptor of the caller's for stdout, `out` stays empty, which read_some() takes for a
  // stream that has ended, and the unused pipe closes on return.
  if (options.out < 0) {
    options.out = out_write.get();
    out = std::move(out_read);
  }
  options.err = err_write.get();
  err = std::move(err_read);
  return Child(argv, options);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) : pid_(spawn(argv, options)) {}

Child::~Child() {
  if (pid_ > 0) kill_and_reap(pid_);
}

void Child::signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Forgotten once reaped, so that the destructor cannot kill a later process that was given the
  // same number.
  pid_ = -1;
  return decode(status);
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  // A child reaped earlier gives -1, not nullopt, which would mean that it still runs.
  if (pid_ <= 0) return -1;
  std::optional<int> status = reap_within(pid_, timeout);
  if (status) pid_ = -1;
  return status;
}

// out_ and err_ are filled while child_ is initialised, so they must stay declared before it in
// the class: members are constructed in the order of declaration.
CapturedChild::CapturedChild(const std::vector<std::string>& argv, ChildOptions options)
    : child_(start_captured(argv, options, out_, err_)) {}

bool CapturedChild::read_some(Clock::time_point deadline) {
  if (!out_ && !err_) return false;
  // Rounded up, so that 0.3 ms left becomes a poll of 1 ms; rounded down it would be 0 and end the
  // reading before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  // poll skips entries with a negative descriptor, so a closed stream needs no special case here.
  pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(left)) <= 0) return true;  // EINTR or the deadline: the caller decides
  UniqueFd* owners[2] = {&out_, &err_};
  std::string* sinks[2] = {&output_.out, &output_.err};
  for (int i = 0; i < 2; ++i) {
    // Any event leads to a read, not just POLLIN: a hang-up without data is reported as POLLHUP
    // alone, and the read then returns 0 and closes the stream.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      owners[i]->reset();
    }
  }
  return true;
}

// Searches all of stdout gathered so far, so text read earlier or split over two reads is found.
// stderr is drained as well, or a child that fills that pipe would block before it writes the
// text.
bool CapturedChild::read_until(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (output_.out.find(text) == std::string::npos) {
    if (!read_some(deadline)) return output_.out.find(text) != std::string::npos;
  }
  return true;
}

bool CapturedChild::read_to_end(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Stops for ended streams and for the deadline alike; the descriptors tell afterwards which it
  // was.
  while (read_some(deadline)) {
  }
  return !out_ && !err_;
}

Output CapturedChild::finish(std::chrono::milliseconds timeout) {
  const bool ended = read_to_end(timeout);
  // Streams still open past the time given: a hang is a failure, not a wait.
  const std::optional<int> status = ended ? std::optional<int>(child_.wait()) : child_.wait_for(0ms);
  // Still running: killed and reaped, while `status` stays empty so that the result is -1 and not
  // the 137 of the kill.
  if (!status) {
    child_.signal(SIGKILL);
    child_.wait();
  }
  output_.status = status.value_or(-1);
  // Moves the gathered text out, so finish() is the last call to make on this object.
  return std::move(output_);
}

namespace {

constexpr uid_t nobody = 65534;

// In the forked child, where only async-signal-safe calls may be made: all
// that needs memory was prepared before the fork.
[[noreturn]] void become_bare_child(char* const* argv, char* const* envp, const BareOptions& options, bool as_root) {
  // _exit skips the exit handlers and stdio buffers copied from the test process, which must not
  // run or be flushed twice. 125 marks a failed set-up step, 127 a failed exec.
  if (options.out >= 0 && ::dup2(options.out, STDOUT_FILENO) < 0) ::_exit(125);
  if (options.err >= 0 && ::dup2(options.err, STDERR_FILENO) < 0) ::_exit(125);
  for (int fd : options.closed) ::close(fd);
  // Groups go before the user, since after setuid the process no longer has the right to change
  // them. The limit is both soft and hard, so an unprivileged child cannot raise it again.
  if (options.process_limit) {
    // The user first, while the old limit holds: a setuid past the new limit
    // would make the exec fail instead of the threads.
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(125);
    const rlimit limit{*options.process_limit, *options.process_limit};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(125);
  }
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

// The lists are built before the fork because another thread may hold the allocator's lock at that
// moment, and in the child nobody would release it.
BareChild::BareChild(const std::vector<std::string>& argv, const BareOptions& options) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment({}, options.withhold);
  std::vector<char*> arg_pointers = pointers(args);
  std::vector<char*> env_pointers = pointers(env);
  const bool as_root = ::geteuid() == 0;

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) become_bare_child(arg_pointers.data(), env_pointers.data(), options, as_root);
}

BareChild::~BareChild() {
  if (pid_ > 0) kill_and_reap(pid_);
}

void BareChild::signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

std::optional<int> BareChild::wait_for(std::chrono::milliseconds timeout) {
  // Unlike Child::wait_for(), a child already reaped gives nullopt here.
  if (pid_ <= 0) return std::nullopt;
  std::optional<int> status = reap_within(pid_, timeout);
  if (status) pid_ = -1;
  return status;
}

KillPidOnExit::~KillPidOnExit() { kill_and_reap(pid); }

// After a time-out the test is marked as failed but goes on: finish() with no time left kills a
// child still running and returns what was read. Otherwise both streams have ended, and finish()
// just collects the status.
Output run(const std::vector<std::string>& argv, const ChildOptions& options, std::chrono::milliseconds timeout) {
  CapturedChild child(argv, options);
  if (!child.read_to_end(timeout)) {
    ADD_FAILURE() << argv.at(0) << " did not end, or something kept its output open, within " << timeout.count()
                  << " ms";
  }
  return child.finish(0ms);
}

}  // namespace test_support
