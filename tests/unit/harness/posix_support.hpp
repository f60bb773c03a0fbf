#pragma once

// Helpers for the POSIX suites: environment changes undone at the end of a
// test, and clean-up of children a test started, even when it fails midway.

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness/process.hpp"

namespace harness::testing {

// Sets or unsets one variable for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Ends a started child at the end of the scope.
struct StopOnExit {
  StartedProcess& process;
  ~StopOnExit() {
    (void)process.terminate();
    (void)process.wait_for_exit();
  }
};

// Kills and reaps, by pid, a child whose StartedProcess was released: it is
// ours and unreaped, so the pid cannot name anyone else.
struct KillPidOnExit {
  pid_t pid;
  ~KillPidOnExit() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace harness::testing
