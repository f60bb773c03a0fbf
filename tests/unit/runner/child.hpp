#pragma once

// The runner's fixture program as a child process: the variables that steer
// the runner are not inherited (a test sets the ones it wants), stdout comes
// through a pipe or goes into a file, and the child is always reaped.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_posix.hpp"

namespace runner_test {

using namespace std::chrono_literals;

struct ChildOptions {
  std::vector<std::pair<std::string, std::string>> env_set;
  std::optional<std::string> stdout_path;  // instead of the pipe
};

using ChildResult = test_support::Output;

// The program with its arguments (without the program).
test_support::CapturedChild start_child(const std::string& program, const std::vector<std::string>& args,
                                        const ChildOptions& options = {});

// Runs the program to its end (generous time limit: machines are busy).
ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const ChildOptions& options = {});

// A start that posix_spawn cannot arrange: standard descriptors closed, or a
// limit on the number of processes. Not inherited from the test: the
// variables that steer the runner.
struct BareOptions {
  std::vector<int> closed{};  // standard descriptors the child starts without
  int out = -1;               // else stdout and stderr go here; -1: the test's own
  int err = -1;
  // RLIMIT_NPROC, which counts every thread of the child's user. Root is not
  // held to it, so a test run as root starts the child as `nobody`, whose
  // count starts at nothing.
  std::optional<rlim_t> process_limit{};
};

// Started with fork and exec; killed (SIGKILL) and reaped when it goes, unless reaped before.
class BareChild {
 public:
  BareChild(const std::string& program, const std::vector<std::string>& args, const BareOptions& options);
  BareChild(const BareChild&) = delete;
  BareChild& operator=(const BareChild&) = delete;
  ~BareChild();

  pid_t pid() const { return pid_; }
  void signal(int signal) const;
  // The exit status, or 128 + the signal that ended it; nullopt while it still runs at the end of `timeout`.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
};

// Whether a thread of `pid` bears a name that starts with `prefix` within
// `timeout` (the runner names each case's thread after the case).
bool wait_for_thread(pid_t pid, std::string_view prefix, std::chrono::milliseconds timeout);

// Whether the main thread of `pid` blocks `signal` within `timeout`: the
// runner's interrupt watch is in place from then on.
bool wait_for_blocked_signal(pid_t pid, int signal, std::chrono::milliseconds timeout);

}  // namespace runner_test
