// Compiled into each executable that drives a daemon, with the path that
// executable should use (CMake: target_daemon_exe), so that one build can hold
// programs aimed at different daemons.

#include "harness/daemon.hpp"

// The path, generated for this executable by target_daemon_exe().
#include "daemon_exe_value.hpp"

namespace harness {

const std::filesystem::path& daemon_exe_path() {
  // A UTF-8 literal, so that a path outside ASCII reaches Windows intact. CMake
  // writes "/" between folders; Windows' own separator is "\", which is also
  // what a child shown the path on its command line expects to read.
  static const std::filesystem::path path = std::filesystem::path(KYR_DAEMON_EXE).make_preferred();
  return path;
}

}  // namespace harness
