#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "child.hpp"

extern char** environ;

namespace runner_test {

namespace {

using Clock = std::chrono::steady_clock;

bool steers_the_runner(std::string_view entry) {
  return entry.starts_with("BRAIN_SPLIT_TEST_THREADS=") || entry.starts_with("NO_COLOR=") ||
         entry.starts_with("RUNNER_FIXTURE_");
}

std::pair<common::UniqueFd, common::UniqueFd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  return {common::UniqueFd(fds[0]), common::UniqueFd(fds[1])};
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options) {
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();

  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!steers_the_runner(*entry)) env.emplace_back(*entry);
  }
  for (const auto& [name, value] : options.env_set) env.push_back(name + "=" + value);

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.stdout_path) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_path->c_str(), O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  int result = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(result));

  out_ = std::move(out_read);
  err_ = std::move(err_read);
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool Child::read_some(Clock::time_point deadline) {
  pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
  if (!out_ && !err_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return true;
  int ready = ::poll(fds, 2, static_cast<int>(left));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return true;
  common::UniqueFd* owners[2] = {&out_, &err_};
  std::string* sinks[2] = {&result_.out, &result_.err};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      owners[i]->reset();
    }
  }
  return true;
}

bool Child::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (result_.out.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || !read_some(deadline)) return result_.out.find(text) != std::string::npos;
  }
  return true;
}

void Child::send_signal(int signal) { ::kill(pid_, signal); }

ChildResult Child::finish(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && read_some(deadline)) {
  }
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid_, &status, (out_ || err_) ? WNOHANG : 0)) < 0 && errno == EINTR) {
  }
  if (reaped == 0) {
    // Still running after the time given: a hang is a failure, not a wait.
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    result_.status = -1;
  } else {
    result_.status = decode_status(status);
  }
  pid_ = -1;
  return std::move(result_);
}

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const ChildOptions& options) {
  Child child(program, args, options);
  return child.finish(std::chrono::seconds(120));
}

}  // namespace runner_test
