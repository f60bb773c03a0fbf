#include "child.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/unique_fd.hpp"

namespace runner_test {

namespace {

bool steers_the_runner(std::string_view entry) {
  return entry.starts_with("BRAIN_SPLIT_TEST_THREADS=") || entry.starts_with("NO_COLOR=") ||
         entry.starts_with("RUNNER_FIXTURE_");
}

}  // namespace

test_support::CapturedChild start_child(const std::string& program, const std::vector<std::string>& args,
                                        const ChildOptions& options) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ChildOptions child{.withhold = steers_the_runner};
  for (const auto& [name, value] : options.env_set) child.env.emplace_back(name, value);
  common::UniqueFd file;
  if (options.stdout_path) {
    file.reset(::open(options.stdout_path->c_str(), O_WRONLY | O_CLOEXEC));
    if (!file) throw std::runtime_error("open " + *options.stdout_path + ": " + std::strerror(errno));
    child.out = file.get();
  }
  return test_support::CapturedChild(argv, child);
}

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const ChildOptions& options) {
  return start_child(program, args, options).finish(120s);
}

}  // namespace runner_test
