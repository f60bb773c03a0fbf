// taskkill for systems without one: `taskkill /PID n [/F] [/T]`.

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/taskkill/options.hpp"
#include "tools/taskkill/tree_kill.hpp"

namespace {

void print(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = taskkill::parse_options(args);
  if (!options) {
    print(stderr, options.error());
    return taskkill::exit_failure;
  }
  if (options->help) {
    print(stdout, taskkill::usage_text());
    return taskkill::exit_success;
  }
  const taskkill::PidRange range = taskkill::pid_range();
  int status = taskkill::exit_success;
  for (const std::string& text : options->pids) {
    int outcome = taskkill::exit_not_found;
    if (auto pid = taskkill::target_pid(text, range)) {
      outcome = taskkill::end_process(*pid, text, options->force, options->tree);
    } else {
      print(stderr, taskkill::not_found_line(text));
    }
    status = std::max(status, outcome);
  }
  return status;
}
