// kyr: a small supervising daemon. `kyr daemon run` is the broker; it keeps a
// brain process alive and answers `kyr daemon status` through its seed anchor.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/environment.hpp"
#include "common/system_support.hpp"
#include "kyr/cli.hpp"
#include "kyr/daemon.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto invocation = kyr::parse_command_line(args);
  if (!invocation) {
    kyr::write_stderr("kyr: " + invocation.error() + "\n");
    kyr::write_stderr(kyr::usage_text());
    return kyr::exit_usage;
  }
  switch (invocation->action) {
    case kyr::Action::help:
      if (auto written = kyr::write_stdout(kyr::usage_text()); !written) {
        kyr::write_stderr("kyr: " + written.error().describe() + "\n");
        return kyr::exit_failure;
      }
      return kyr::exit_ok;
    case kyr::Action::brain:
      return kyr::run_brain(invocation->broker_pid);
    case kyr::Action::run:
    case kyr::Action::status:
      break;
  }
  auto home = kyr::home_from_path(common::environment_path("KYR_HOME"));
  if (!home) {
    kyr::write_stderr("kyr: " + home.error() + "\n");
    return kyr::exit_usage;
  }
  if (invocation->action == kyr::Action::status) return kyr::run_status(*home);
  // Without it the broker would start, then fail at every brain's start.
  if (std::optional<std::string> missing = common::missing_system_support()) {
    kyr::write_stderr("kyr: " + *missing + "\n");
    return kyr::exit_failure;
  }
  return kyr::run_broker(*home, kyr::log_requested(common::environment_variable("KYR_LOG")));
}
