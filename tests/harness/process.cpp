// The portable parts of the process layer (process.hpp).

#include "harness/process.hpp"

namespace harness {

std::string describe(const StillRunning& state) {
  switch (state.state) {
    case RunState::not_exited: return "running";
    case RunState::query_failed: return "state unknown (the query failed)";
    case RunState::exited: break;
  }
  if (state.signal != 0) return "ended by signal " + std::to_string(state.signal);
  return "exited with code " + std::to_string(state.exit_code);
}

}  // namespace harness
