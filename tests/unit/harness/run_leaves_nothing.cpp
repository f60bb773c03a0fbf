// run_leaves_nothing: runs a brain_split and checks that it leaves nothing:
// no process that carries the run's marker in its environment, and nothing
// in the fresh TMPDIR it was given. Used by the clean-up's tests and by the
// install test on an installed copy.
//
//   run_leaves_nothing --kill-after FIRST:LAST[:STEP] PROGRAM [ARG...]
//       one run per moment: kill -KILL of PROGRAM that many milliseconds
//       after its start
//   run_leaves_nothing --nofile N PROGRAM [ARG...]
//       one run to its end with RLIMIT_NOFILE N (soft and hard, as ulimit -n)
//
// Exit 0 when every run left nothing; 1, with each leftover named, when one
// did (the leftovers are then ended and removed here); 2 on a usage error.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/pidfd.hpp"
#include "common/remove_tree.hpp"

// Runs a program with a marker unique to the run in its environment and a fresh directory as
// TMPDIR, then looks for traces of both. Processes that inherit the environment carry the marker
// on, so a scan of /proc finds them even after their parent has died. main turns the mode into one
// or more calls of one_run, which forks, perhaps kills, reaps, and then polls until nothing is
// left or the settle limit passes. What still remains then is named, ended and removed, and judge
// counts the run as failed.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto settle_limit = 15s;
constexpr const char* marker_name = "RUN_LEAVES_NOTHING_MARK";

// The kernel separates the variables with NUL bytes. A variable must equal the marker whole, and a
// process whose file cannot be read counts as not carrying it.
bool carries(pid_t pid, const std::string& marker) {
  std::ifstream env("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string var; std::getline(env, var, '\0');) {
    if (var == marker) return true;
  }
  return false;
}

std::string command_of(pid_t pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

bool is_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one to look for; the state letter comes two characters after it. An empty line, from a
  // process that has just gone, counts as ended too.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

std::vector<pid_t> marked(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid != ::getpid() && carries(pid, marker) && !is_zombie(pid)) found.push_back(pid);
  }
  return found;
}

std::vector<std::string> left_in(const fs::path& tmp) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code given, a directory that cannot be opened yields an empty list, not an
  // exception.
  for (const auto& entry : fs::directory_iterator(tmp, error)) names.push_back(entry.path().filename().string());
  return names;
}

// One run; what it left, named ("" when nothing).
std::string one_run(const std::vector<char*>& program, std::optional<int> kill_after_ms, std::optional<rlim_t> nofile) {
  std::random_device random;
  const std::string marker = std::string(marker_name) + "=" + std::to_string(random()) + std::to_string(::getpid());
  char pattern[] = "/tmp/run_leaves_nothing-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
  const fs::path tmp = pattern;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    // The inherited values are dropped, not merely followed by the new ones, since a lookup
    // commonly takes the first match.
    if (!var.starts_with("TMPDIR=") && !var.starts_with(std::string(marker_name) + "=")) env_text.push_back(var);
  }
  env_text.push_back("TMPDIR=" + tmp.string());
  env_text.push_back(marker);
  // The pointers are taken once env_text is complete: a later push_back could move the strings and
  // leave them dangling.
  std::vector<char*> envp;
  for (std::string& var : env_text) envp.push_back(var.data());
  envp.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    // Opened before the descriptor limit is set: with a limit of 3 and descriptors 0 to 2 in use,
    // this open would fail afterwards.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    if (nofile) {
      const rlimit limit{*nofile, *nofile};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    } else {
      ::dup2(null, STDERR_FILENO);
    }
    ::close(null);
    ::execve(program[0], program.data(), envp.data());
    ::_exit(127);
  }
  if (kill_after_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*kill_after_ms));
    ::kill(child, SIGKILL);
  }
  int status = 0;
  // Reaping the child keeps it from lingering as a zombie; a signal that interrupts the wait just
  // starts it again.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  std::vector<pid_t> processes;
  std::vector<std::string> homes;
  const auto deadline = Clock::now() + settle_limit;
  // Descendants may still be cleaning up after the child has ended, so leftovers count only if
  // they outlast the limit. The body runs at least once, which gives both lists a value.
  do {
    processes = marked(marker);
    homes = left_in(tmp);
    if (processes.empty() && homes.empty()) break;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);

  std::string left;
  for (const pid_t pid : processes) {
    left += "\n  process " + std::to_string(pid) + " (" + command_of(pid) + ")";
    // The marker is read again once the pidfd is held: if the pid had meanwhile passed to another
    // process, that one lacks the marker and gets no signal.
    if (auto pidfd = common::open_pidfd(pid); pidfd && carries(pid, marker)) (void)common::signal_pidfd(*pidfd, SIGKILL);
  }
  for (const std::string& home : homes) left += "\n  " + (tmp / home).string();
  (void)common::remove_tree(tmp);
  return left;
}

int usage() {
  std::cerr << "usage: run_leaves_nothing (--kill-after FIRST:LAST[:STEP] | --nofile N) PROGRAM [ARG...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  // The program's own name comes first, and execve needs the closing null pointer.
  std::vector<char*> program(argv + 3, argv + argc);
  program.push_back(nullptr);
  int failures = 0;
  auto judge = [&](const std::string& what, const std::string& left) {
    if (left.empty()) return;
    ++failures;
    std::cout << what << " left:" << left << "\n";
  };
  if (mode == "--kill-after") {
    int first = 0, last = 0, step = 1;
    // Two numbers are enough, and step then stays 1. A step of zero would keep the loop below from
    // ending. "0:100:50" gives runs at 0, 50 and 100 ms.
    if (std::sscanf(argv[2], "%d:%d:%d", &first, &last, &step) < 2 || step <= 0 || first < 0 || last < first) {
      return usage();
    }
    for (int ms = first; ms <= last; ms += step) {
      judge("kill -KILL after " + std::to_string(ms) + " ms", one_run(program, ms, std::nullopt));
    }
  } else if (mode == "--nofile") {
    const long n = std::strtol(argv[2], nullptr, 10);
    // Text that is no number reads as 0 and is refused here; 3 leaves just room for the standard
    // streams.
    if (n < 3) return usage();
    judge("a run with RLIMIT_NOFILE " + std::string(argv[2]), one_run(program, std::nullopt, static_cast<rlim_t>(n)));
  } else {
    return usage();
  }
  std::cout << (failures == 0 ? "every run left nothing\n" : std::to_string(failures) + " runs left something\n");
  return failures == 0 ? 0 : 1;
}
