#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/pidfd.hpp"

extern char** environ;

namespace kyr_test {

namespace {

using common::UniqueFd;
using Clock = std::chrono::steady_clock;

std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool changed = false;
    for (const auto& change : changes) changed = changed || change.first == name;
    if (!changed) env.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<EnvChange>& env, Child::Streams streams) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.in, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (streams.out >= 0) posix_spawn_file_actions_adddup2(&actions, streams.out, 1);
  if (streams.err >= 0) posix_spawn_file_actions_adddup2(&actions, streams.err, 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = child_environment(env);
  auto arg_pointers = pointers(args);
  auto env_pointers = pointers(vars);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << args[0] << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!file || !std::getline(file, text)) return std::nullopt;
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;  // fields[0] is the state
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 2) return std::nullopt;
  return fields;
}

// An empty one when the process has gone already: nothing is left to clean up.
UniqueFd open_pidfd(pid_t pid) {
  auto pidfd = common::open_pidfd(pid);
  return pidfd ? std::move(*pidfd) : UniqueFd();
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kyr-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Child::Child(const std::vector<std::string>& argv, const std::vector<EnvChange>& env, Streams streams)
    : pid_(spawn(argv, env, streams)) {}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return decode(status);
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return decode(status);
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

Output run(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
           std::chrono::milliseconds timeout, int in) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]), err_read(err_pipe[0]), err_write(err_pipe[1]);
  Child child(argv, env, {in, out_write.get(), err_write.get()});
  out_write.reset();
  err_write.reset();

  Output output;
  const auto deadline = Clock::now() + timeout;
  UniqueFd* sources[] = {&out_read, &err_read};
  std::string* sinks[] = {&output.out, &output.err};
  while (out_read || err_read) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << argv[0] << " did not end, or something kept its output open, within " << timeout.count()
                    << " ms";
      break;
    }
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) fds[i] = pollfd{sources[i]->get(), POLLIN, 0};
    if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(sources[i]->get(), buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        sources[i]->reset();
      }
    }
  }
  if (out_read || err_read) return output;  // timed out: the child is killed on the way out
  output.status = child.wait();
  return output;
}

std::optional<char> process_state(pid_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  return (*fields)[0].front();
}

std::optional<pid_t> parent_of(pid_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  return static_cast<pid_t>(std::stol((*fields)[1]));
}

bool is_gone(pid_t pid) {
  auto state = process_state(pid);
  return !state || *state == 'Z' || *state == 'X';
}

std::vector<pid_t> live_children_of(pid_t parent) {
  std::vector<pid_t> live;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || end != name.data() + name.size()) continue;
    if (parent_of(pid) == parent && !is_gone(pid)) live.push_back(pid);
  }
  return live;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds pause) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(pause);
  }
}

std::optional<Readiness> read_readiness(const std::filesystem::path& home) {
  // Tests plant FIFOs under this name: opened without waiting, and only a regular file is read.
  UniqueFd file(::open((home / "brain.ready").c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat info{};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("pid")) return std::nullopt;
  Readiness readiness;
  readiness.pid = json["pid"].get<pid_t>();
  if (json.contains("generation")) readiness.generation = json["generation"].get<std::uint64_t>();
  return readiness;
}

namespace {

std::filesystem::path make_home(const TempDir& root, const std::string& name, const HomeSetup& setup) {
  std::filesystem::path home = root.path() / name;
  std::filesystem::create_directories(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  if (setup) setup(home);
  return home;
}

std::vector<EnvChange> with_home(std::vector<EnvChange> env, const std::filesystem::path& home) {
  env.emplace_back("KYR_HOME", home.string());
  return env;
}

}  // namespace

Daemon::Daemon(std::vector<EnvChange> env, const std::string& home_name, const HomeSetup& setup)
    : home_(make_home(root_, home_name, setup)),
      log_path_(root_.path() / "broker.log"),
      log_(::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
      broker_({kyr_exe(), "daemon", "run"}, with_home(std::move(env), home_), {-1, -1, log_.get()}) {}

Daemon::~Daemon() {
  if (auto last = read_readiness(home_)) brains_.push_back(open_pidfd(last->pid));
  broker_.signal(SIGKILL);
  broker_.wait();
  for (const UniqueFd& brain : brains_) {
    if (brain) (void)common::signal_pidfd(brain, SIGKILL);
  }
}

std::string Daemon::log() const {
  std::ifstream file(log_path_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

Readiness Daemon::wait_for_brain(pid_t old) {
  std::optional<Readiness> found;
  bool named = eventually([&] {
    found = read_readiness(home_);
    return found && found->pid != old;
  });
  if (!named) {
    ADD_FAILURE() << "no brain other than " << old << " named in " << home_ << " within 30 s";
    return Readiness{};
  }
  brains_.push_back(open_pidfd(found->pid));
  return *found;
}

Output Daemon::status() const { return run({kyr_exe(), "daemon", "status"}, {{"KYR_HOME", home_.string()}}); }

std::string kyr_exe() { return KYR_EXE; }
std::string taskkill_exe() { return TASKKILL_EXE; }

}  // namespace kyr_test
