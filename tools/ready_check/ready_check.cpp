#include "tools/ready_check/ready_check.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

#include "harness/readiness.hpp"

namespace ready_check {
namespace {

// Arguments arrive as UTF-8 on every platform; a path built from a plain
// string would take them in the Windows code page instead.
std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

}  // namespace

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "usage: ready_check FILE...\n";
    return exit_usage;
  }
  int status = exit_all_name_a_pid;
  for (const std::string& file : args) {
    const std::optional<harness::Pid> pid = harness::read_ready_pid(path_from_utf8(file));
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
