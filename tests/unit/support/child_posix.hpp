#pragma once

// Child processes for the POSIX suites, started with posix_spawn (or fork,
// for what posix_spawn cannot arrange) and nothing of the code under test:
// one that is always killed and reaped at the end of its owner's scope, one
// whose stdout and stderr are read through pipes while it runs, and a run to
// the end with both captured.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"

namespace test_support {

using namespace std::chrono_literals;

// A variable to set (a value) or to remove (nullopt) in a child's environment.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

struct ChildOptions {
  std::vector<EnvChange> env{};  // on top of the test's own environment
  // Which of the test's own variables ("NAME=value") the child does not get.
  std::function<bool(std::string_view entry)> withhold{};
  int in = -1;   // descriptors the child gets; -1: /dev/null
  int out = -1;  // -1: the test's own (or the pipe, for a CapturedChild)
  int err = -1;
  bool new_session = false;  // the child leads a session and process group of its own
  std::string dir{};         // the child's working directory; empty: the test's own
};

// A started process; killed (SIGKILL) and reaped when it goes, unless reaped before.
class Child {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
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
  int status = -1;  // exit status, or 128 + signal; -1 when it was killed for taking too long
  std::string out;
  std::string err;
};

// A child whose stdout (unless options.out names a descriptor) and stderr come
// to the test through pipes, read as the test waits.
class CapturedChild {
 public:
  explicit CapturedChild(const std::vector<std::string>& argv, ChildOptions options = {});

  pid_t pid() const { return child_.pid(); }
  void signal(int signal) const { child_.signal(signal); }
  std::optional<int> wait_for(std::chrono::milliseconds timeout) { return child_.wait_for(timeout); }
  const std::string& out() const { return output_.out; }
  const std::string& err() const { return output_.err; }

  // Reads until stdout holds `text`; false when both streams ended or the time passed first.
  bool read_until(std::string_view text, std::chrono::milliseconds timeout);
  // Reads until every holder has closed both streams; false when the time passed first.
  bool read_to_end(std::chrono::milliseconds timeout);
  // Closes the test's end of the stdout pipe, as a reader that went away.
  void close_stdout() { out_.reset(); }
  // Reads both streams to their end and reaps the child. When that takes
  // longer than `timeout`, a child still running is killed (status -1).
  Output finish(std::chrono::milliseconds timeout);

 private:
  // One round of reading; false when both streams are closed or the deadline has passed.
  bool read_some(std::chrono::steady_clock::time_point deadline);

  common::UniqueFd out_;
  common::UniqueFd err_;
  Child child_;
  Output output_;
};

// A start that posix_spawn cannot arrange: standard descriptors closed, or a
// limit on the number of processes.
struct BareOptions {
  std::vector<int> closed{};  // standard descriptors the child starts without
  int out = -1;               // else stdout and stderr go here; -1: the test's own
  int err = -1;
  // RLIMIT_NPROC, which counts every thread of the child's user. Root is not
  // held to it, so a test run as root starts the child as `nobody`, whose
  // count starts at nothing.
  std::optional<rlim_t> process_limit{};
  // Which of the test's own variables ("NAME=value") the child does not get.
  std::function<bool(std::string_view entry)> withhold{};
};

// Started with fork and exec; killed (SIGKILL) and reaped when it goes, unless reaped before.
class BareChild {
 public:
  // Throws std::runtime_error when the fork fails; a failed exec ends the child with 127.
  BareChild(const std::vector<std::string>& argv, const BareOptions& options);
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

// Kills and reaps, by pid, a child of the test's that nothing else owns any
// more (a process layer let go of it): it is ours and unreaped, so the pid
// cannot name anyone else.
struct KillPidOnExit {
  pid_t pid;
  ~KillPidOnExit();
};

// Runs to the end with both streams captured. Fails the calling test when it
// takes longer than `timeout` (the child is killed then).
Output run(const std::vector<std::string>& argv, const ChildOptions& options = {},
           std::chrono::milliseconds timeout = 30s);

}  // namespace test_support
