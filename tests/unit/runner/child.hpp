#pragma once

// The runner's fixture program as a child process: the variables that steer
// the runner are not inherited (a test sets the ones it wants), stdout comes
// through a pipe or goes into a file, and the child is always reaped.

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

}  // namespace runner_test
