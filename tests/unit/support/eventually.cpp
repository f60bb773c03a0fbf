/*
 * Polls a condition until it holds or time runs out, asking once more after the deadline so that a
 * change during the last pause counts.
 */
#include "support/eventually.hpp"

#include <thread>

namespace test_support {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace test_support
