#include "harness/readiness/ready_check/ready_check.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/text.hpp"
#include "harness/readiness/readiness.hpp"

namespace ready_check {

namespace {

constexpr std::string_view usage_line = "usage: ready_check FILE...\n";

constexpr std::string_view help_text =
    "Prints \"FILE: pid N\" or \"FILE: no pid\" for each readiness file, exactly as\n"
    "brain_split reads it. After \"--\" every argument is a file, \"--help\" too.\n"
    "Exit status: 0 when every file names a pid, 1 otherwise, 2 on a usage error.\n";

bool asks_for_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::span<const std::string> files = args;
  if (!files.empty() && files.front() == "--") {
    files = files.subspan(1);
  } else if (std::any_of(files.begin(), files.end(), [](const std::string& arg) { return asks_for_help(arg); })) {
    out << usage_line << help_text;
    out.flush();
    return exit_all_name_a_pid;
  }
  if (files.empty()) {
    err << usage_line;
    return exit_usage;
  }
  int status = exit_all_name_a_pid;
  for (const std::string& file : files) {
    // UTF-8 on every platform: a path built from a plain string would read it
    // in the Windows code page instead.
    const std::optional<harness::Pid> pid = harness::read_ready_pid(common::path_from_utf8(file));
    if (pid) {
      out << file << ": pid " << *pid << '\n';
    } else {
      out << file << ": no pid\n";
      status = exit_some_name_no_pid;
    }
  }
  out.flush();
  return status;
}

}  // namespace ready_check
