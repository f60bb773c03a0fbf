#include "tools/ready_check/ready_check.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/text.hpp"
#include "harness/readiness.hpp"

namespace ready_check {

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "usage: ready_check FILE...\n";
    return exit_usage;
  }
  int status = exit_all_name_a_pid;
  for (const std::string& file : args) {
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
