// taskkill for systems without one: `taskkill /PID n [/F] [/T]`.

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/taskkill/options.hpp"
#include "tools/taskkill/report.hpp"
#include "tools/taskkill/tree_kill.hpp"

namespace {

void print(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
}

// Ends what one /PID value names and reports it; the exit status it asks for.
int end_and_report(const std::string& text, const taskkill::Options& options, taskkill::PidRange range) {
  taskkill::Ending ending;
  if (auto pid = taskkill::target_pid(text, range)) {
    ending = taskkill::end_process(*pid, options.force, options.tree);
  } else {
    ending.outcomes.push_back({0, std::nullopt, taskkill::Fate::not_found, {}});
  }
  for (const auto& line : taskkill::report_lines(ending.outcomes, text, options.force)) {
    print(line.error ? stderr : stdout, line.text);
  }
  // Before an interrupt held back meanwhile takes effect, as `ending` goes.
  std::fflush(nullptr);
  return taskkill::exit_status(ending.outcomes);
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
  for (const std::string& text : options->pids) status = std::max(status, end_and_report(text, *options, range));
  return status;
}
