#pragma once

// What the kyr and taskkill tests need around real processes: start one, run
// one to its end with its output captured, look at a pid in /proc, a private
// temporary directory, and a whole `kyr daemon run` instance. Everything here
// cleans up after itself; a started process is killed and reaped at the end
// of its owner's scope.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"

namespace kyr_test {

using namespace std::chrono_literals;

// A variable to set (a value) or to remove (nullopt) in a child's environment.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// A directory of its own under the system's temporary directory; removed with
// everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A started process; killed (SIGKILL) and reaped when it goes, unless reaped before.
class Child {
 public:
  struct Streams {
    int in = -1;   // descriptors the child gets; -1: /dev/null
    int out = -1;  // -1: the test's own
    int err = -1;
  };
  Child(const std::vector<std::string>& argv, const std::vector<EnvChange>& env, Streams streams);
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  void signal(int signal) const;
  // Waits for the end; the exit status, or 128 + the signal that ended it.
  int wait();
  // Waits at most `timeout`; nullopt if it still runs then.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
};

struct Output {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs to the end with stdin from /dev/null (or `in`), stdout and stderr
// captured until both are closed by every holder. Fails the calling test if it
// takes longer than `timeout` (the child is killed then).
Output run(const std::vector<std::string>& argv, const std::vector<EnvChange>& env = {},
           std::chrono::milliseconds timeout = 30s, int in = -1);

// The state letter of /proc/<pid>/stat ('S', 'T', 'Z', ...), or nullopt when no such process exists.
std::optional<char> process_state(pid_t pid);
// The parent pid from /proc/<pid>/stat.
std::optional<pid_t> parent_of(pid_t pid);
// No such process, or only its zombie (it died; its parent has not reaped it).
bool is_gone(pid_t pid);
// The processes whose parent is `parent` and that are not gone.
std::vector<pid_t> live_children_of(pid_t parent);

// Polls `done` every `pause` until it holds or `timeout` passes; its last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s,
                std::chrono::milliseconds pause = 5ms);

// What brain.ready says.
struct Readiness {
  pid_t pid = 0;
  std::uint64_t generation = 0;
};
std::optional<Readiness> read_readiness(const std::filesystem::path& home);

// What a test puts into a home before the broker starts.
using HomeSetup = std::function<void(const std::filesystem::path& home)>;

// A `kyr daemon run` in a home of its own (mode 0700, whatever the umask),
// with its stderr (and its brains') in a log file. At the end the broker is
// killed and every brain it named is killed too, should the daemon have
// failed to take it along.
class Daemon {
 public:
  explicit Daemon(std::vector<EnvChange> env = {}, const std::string& home_name = "home",
                  const HomeSetup& setup = nullptr);
  ~Daemon();

  const std::filesystem::path& home() const { return home_; }
  Child& broker() { return broker_; }
  std::string log() const;

  // Waits until brain.ready names a brain other than `old`; fails the test after 30 s.
  Readiness wait_for_brain(pid_t old = 0);
  // `kyr daemon status` for this home.
  Output status() const;

 private:
  TempDir root_;
  std::filesystem::path home_;
  std::filesystem::path log_path_;
  common::UniqueFd log_;
  Child broker_;
  std::vector<common::UniqueFd> brains_;  // pidfds of every brain seen, for the final clean-up
};

// The built programs.
std::string kyr_exe();
std::string taskkill_exe();

}  // namespace kyr_test
