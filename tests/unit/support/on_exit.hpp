#pragma once

// Clean-up that must happen however a test leaves its scope, a failed
// ASSERT included.

namespace test_support {

// Ends a started process at the end of the scope: anything with terminate()
// and wait_for_exit(), whose outcomes do not matter any more then.
template <class Process>
struct StopOnExit {
  Process& process;
  ~StopOnExit() {
    (void)process.terminate();
    (void)process.wait_for_exit();
  }
};

}  // namespace test_support
