// Compiled into each executable that drives a daemon, with the path that
// executable should use (CMake: target_daemon_exe), so that one build can hold
// programs aimed at different daemons.

#include "harness/daemon.hpp"

#ifndef KYR_DAEMON_EXE
#error "KYR_DAEMON_EXE must name the daemon executable; add this file with target_daemon_exe()"
#endif

namespace harness {

const std::filesystem::path& daemon_exe_path() {
  // A UTF-8 literal, so that a path outside ASCII reaches Windows intact.
  static const std::filesystem::path path(KYR_DAEMON_EXE);
  return path;
}

}  // namespace harness
