// Every ending of a brain_split run that it can see leaves nothing behind:
// an interrupt to brain_split alone or to its whole process group, a closed
// standard output, and a failed check (after which the case leaves its real
// daemon running on purpose, and the daemon ends itself once the case has
// removed its home). In each, the run's streams reach their end within a few
// seconds (nothing that holds them lives on), the exit status is 101, no
// process of the run's session is left and the private temporary directory
// is empty.
//
// brain_split drives the real kyr through a wrapper that only changes the
// answer to `daemon status`: "slow" holds the seed anchor case mid-run with
// its daemon up; "stopped" fails the case's first check.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"

extern char** environ;

namespace fs = std::filesystem;
using common::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto mid_run_limit = 30s;
// "Within a few seconds": the clean-up itself takes milliseconds.
constexpr auto ending_limit = 10s;

constexpr const char* broker_case = "broker_survives_brain_kill_and_respawns_it";
constexpr const char* seed_case = "seed_anchor_survives_brain_cycle";
constexpr const char* interrupted_message = "interrupted before the case finished";

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "endings_test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// brain_split in a session of its own (so it leads its process group, and
// everything it starts can be found by session), with its streams piped to us.
struct ProgramRun {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
  std::string out_text;
  std::string err_text;
};

ProgramRun start_brain_split(const std::vector<std::string>& env_set) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  ProgramRun run;
  run.out.reset(out_pipe[0]);
  run.err.reset(err_pipe[0]);
  UniqueFd out_write(out_pipe[1]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  std::vector<std::string> env_storage = env_set;
  for (char** entry = environ; *entry != nullptr; ++entry) env_storage.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = BRAIN_SPLIT_WRAPPED, format = "--format", json = "json";
  char* argv[] = {program.data(), format.data(), json.data(), nullptr};

  const int rc = ::posix_spawn(&run.pid, program.c_str(), &actions, &attributes, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::to_string(rc));
  return run;
}

// Reads whatever the open streams have until both are at their end or the
// deadline passes; whether they ended.
bool read_to_end(ProgramRun& run, Clock::time_point deadline) {
  UniqueFd* fds[] = {&run.out, &run.err};
  std::string* sinks[] = {&run.out_text, &run.err_text};
  for (;;) {
    pollfd polled[2];
    int count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (*fds[i]) {
        polled[count] = {fds[i]->get(), POLLIN, 0};
        which[count++] = i;
      }
    }
    if (count == 0) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(polled, count, static_cast<int>(left)) <= 0) return false;
    for (int k = 0; k < count; ++k) {
      if (polled[k].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(polled[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[which[k]]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[which[k]]->reset();
      }
    }
  }
}

// The first line of stdout, read without waiting past the deadline.
bool read_first_line(ProgramRun& run, Clock::time_point deadline) {
  while (run.out_text.find('\n') == std::string::npos) {
    pollfd polled{run.out.get(), POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&polled, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(run.out.get(), buffer, sizeof buffer);
    if (n <= 0) return false;
    run.out_text.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// The exit status, or nothing when the process has not ended by the deadline.
std::optional<int> wait_for_exit(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Live processes of a session, from /proc: "<pid> <name>" each; zombies count as gone.
std::vector<std::string> session_processes(pid_t session) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0, sid = 0;
    rest >> state >> ppid >> pgrp >> sid;
    if (sid == session && state != 'Z' && state != 'X') {
      found.push_back(name + " " + line.substr(open + 1, close - open - 1));
    }
  }
  return found;
}

// Processes that end as the run ends (a status probe, a brain a signal is
// on its way to) get a moment to go.
std::vector<std::string> leftover_processes(pid_t session) {
  const auto deadline = Clock::now() + 3s;
  std::vector<std::string> left = session_processes(session);
  while (!left.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    left = session_processes(session);
  }
  return left;
}

std::vector<std::string> leftover_homes(const fs::path& tmp) {
  std::vector<std::string> homes;
  for (const auto& entry : fs::directory_iterator(tmp)) homes.push_back(entry.path().filename().string());
  return homes;
}

// The seed anchor case is mid-run: its daemon's brain is up and its status
// probe is held by the wrapper.
bool wait_until_mid_run(const fs::path& tmp, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    for (const auto& home : fs::directory_iterator(tmp)) {
      std::error_code ignored;
      if (fs::exists(home.path() / "brain.ready", ignored) && fs::exists(home.path() / "status.waiting", ignored)) {
        return true;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Outcome {
  std::string event;
  std::string message;
  std::string output;
};

std::map<std::string, Outcome> outcomes_of(const std::string& json_lines) {
  std::map<std::string, Outcome> outcomes;
  std::istringstream lines(json_lines);
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || event.value("type", "") != "test") continue;
    const std::string kind = event.value("event", "");
    if (kind == "ok" || kind == "failed") {
      outcomes[event.value("name", "")] = {kind, event.value("message", ""), event.value("stdout", "")};
    }
  }
  return outcomes;
}

enum class Ending { sigterm_alone, sigint_group, stdout_closed, failed_check };

struct Row {
  const char* label;
  Ending ending;
  const char* status_answer;  // KYR_WRAPPER_STATUS
  const char* seed_message;   // the seed case's message in the report; nullptr: no report to read
};

const Row rows[] = {
    {"SIGTERM to brain_split alone", Ending::sigterm_alone, "slow", interrupted_message},
    {"SIGINT to its process group", Ending::sigint_group, "slow", interrupted_message},
    {"stdout closed after one line", Ending::stdout_closed, "slow", nullptr},
    {"a failed check", Ending::failed_check, "stopped", "seed anchor must answer once the daemon is up"},
};

TEST(Endings, EveryEndingLeavesNoProcessAndNoHomeDirectory) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ScratchDir tmp;
    ProgramRun run = start_brain_split({"TMPDIR=" + tmp.path().string(), std::string("KYR_WRAPPER_STATUS=") + row.status_answer,
                                 "BRAIN_SPLIT_TEST_THREADS=2"});

    if (row.ending == Ending::stdout_closed) {
      EXPECT_TRUE(read_first_line(run, Clock::now() + mid_run_limit)) << "no first line";
    }
    if (row.ending != Ending::failed_check) {
      EXPECT_TRUE(wait_until_mid_run(tmp.path(), Clock::now() + mid_run_limit)) << "the seed case never got mid-run";
    }
    switch (row.ending) {
      case Ending::sigterm_alone: ::kill(run.pid, SIGTERM); break;
      case Ending::sigint_group: ::kill(-run.pid, SIGINT); break;
      case Ending::stdout_closed: run.out.reset(); break;
      case Ending::failed_check: break;
    }

    const auto deadline = Clock::now() + ending_limit;
    EXPECT_TRUE(read_to_end(run, deadline)) << "the run's streams are still held open";
    const std::optional<int> status = wait_for_exit(run.pid, deadline);
    EXPECT_EQ(status, std::optional<int>(101)) << run.out_text << run.err_text;

    EXPECT_EQ(leftover_homes(tmp.path()), std::vector<std::string>{});
    const std::vector<std::string> left = leftover_processes(run.pid);
    EXPECT_EQ(left, std::vector<std::string>{});
    // Whatever a failed expectation left behind ends here, by pid.
    for (const std::string& process : left) ::kill(std::stoi(process), SIGKILL);
    if (!status) {
      ::kill(run.pid, SIGKILL);
      ::waitpid(run.pid, nullptr, 0);
    }

    if (row.ending == Ending::stdout_closed) {
      EXPECT_NE(run.err_text.find("cannot write the report to the standard output"), std::string::npos)
          << run.err_text;
      continue;
    }
    std::map<std::string, Outcome> outcomes = outcomes_of(run.out_text);
    ASSERT_TRUE(outcomes.contains(seed_case)) << run.out_text;
    EXPECT_EQ(outcomes[seed_case].event, "failed");
    EXPECT_EQ(outcomes[seed_case].message, row.seed_message) << outcomes[seed_case].output;
    // The broker case may have passed before the interrupt; if it was cut
    // short, it is reported as interrupted, whatever it fell over.
    ASSERT_TRUE(outcomes.contains(broker_case)) << run.out_text;
    const Outcome& broker = outcomes[broker_case];
    if (row.ending == Ending::failed_check) {
      EXPECT_EQ(broker.event, "ok") << broker.output;
    } else if (broker.event == "failed") {
      EXPECT_EQ(broker.message, interrupted_message) << broker.output;
    }
  }
}

}  // namespace
