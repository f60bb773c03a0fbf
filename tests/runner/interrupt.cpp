#include "runner/interrupt.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "runner/interrupt_watch.hpp"

namespace runner {

namespace {

std::mutex hooks_mutex;
std::vector<std::function<void()>> hooks;  // guarded by hooks_mutex
bool hooks_ran = false;                    // guarded by hooks_mutex
std::atomic<bool> interrupted{false};

}  // namespace

void add_interrupt_hook(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex);
  // A hook added after the hooks ran has missed the interrupt: it runs at once.
  if (hooks_ran) {
    hook();
    return;
  }
  hooks.push_back(std::move(hook));
}

// The lock is held while the hooks run: a second caller waits for them.
void run_interrupt_hooks() {
  std::lock_guard lock(hooks_mutex);
  if (hooks_ran) return;
  hooks_ran = true;
  for (const auto& hook : hooks) hook();
}

void note_interrupt() { interrupted.store(true); }

bool interrupt_requested() { return interrupted.load() || platform::interrupt_pending(); }

}  // namespace runner
