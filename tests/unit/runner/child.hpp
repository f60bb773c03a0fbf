#pragma once

// A child process for the runner's tests: started with its stdout and stderr
// on pipes (or stdout into a file), read while it runs, and always reaped.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"

namespace runner_test {

struct ChildOptions {
  std::vector<std::pair<std::string, std::string>> env_set;
  std::optional<std::string> stdout_path;  // instead of the pipe
};

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

class Child {
 public:
  // The program's arguments without the program. Variables that steer the
  // runner (BRAIN_SPLIT_TEST_THREADS, NO_COLOR, RUNNER_FIXTURE_*) are not
  // inherited; a test sets the ones it wants.
  Child(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads until stdout holds `text`; false when the child ended or the time passed first.
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout);
  void send_signal(int signal);
  // Reads both pipes to their end and reaps the child; kills it when the time passes.
  ChildResult finish(std::chrono::milliseconds timeout);

 private:
  // One round of reading; false when both pipes are closed.
  bool read_some(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  common::UniqueFd out_;
  common::UniqueFd err_;
  ChildResult result_;
};

// Runs the program to its end (generous time limit: machines are busy).
ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const ChildOptions& options = {});

}  // namespace runner_test
