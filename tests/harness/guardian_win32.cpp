// The run's side of the guardian on Windows: not started yet here; a run
// ended by TerminateProcess leaves its daemons until their homes are removed.

#include "harness/guardian.hpp"

namespace harness::guardian {

bool start() { return false; }
void watch_daemon(const StartedProcess&) {}
void watch_home(const std::filesystem::path&) {}
void forget_home(const std::filesystem::path&) {}
void watch_run(const ChildGroup&) {}
void forget_run(const ChildGroup&) {}
void dismiss() {}

}  // namespace harness::guardian
