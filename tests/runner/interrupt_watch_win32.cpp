#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "runner/interrupt_watch.hpp"

namespace runner::platform {

using common::Error;

// The system calls the console control handler on a thread of its own, so
// the callback may take locks; no pipe is needed as on POSIX.
namespace {

std::timed_mutex handler_mutex;
// How long a second request waits for the first one's clean-up before it
// ends the process outright: a clean-up stuck in a system call must not keep
// the run alive. What it leaves is the guardian's and the jobs'.
constexpr auto second_request_patience = std::chrono::seconds(2);
std::function<void()>* handler_callback = nullptr;  // guarded by handler_mutex
std::atomic<bool> interrupted_once{false};

BOOL WINAPI on_console_control(DWORD type) {
  // The second request gets the default treatment, the end of the process,
  // but not before the first one's call has done its clean-up: the system
  // runs each request's handler on a thread of its own.
  if (interrupted_once.exchange(true)) {
    const std::unique_lock wait_for_first(handler_mutex, second_request_patience);
    if (!wait_for_first.owns_lock()) ::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return FALSE;
  }
  {
    std::lock_guard lock(handler_mutex);
    if (handler_callback == nullptr) return FALSE;
    (*handler_callback)();
  }
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Returning ends the process at once for these; the runner ends it
    // itself once its report is written.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

struct InterruptWatch::State {
  std::function<void()> callback;
};

std::expected<std::unique_ptr<InterruptWatch>, Error> InterruptWatch::start(std::function<void()> on_interrupt) {
  auto state = std::make_unique<State>();
  state->callback = std::move(on_interrupt);
  {
    std::lock_guard lock(handler_mutex);
    handler_callback = &state->callback;
  }
  interrupted_once.store(false);
  if (!::SetConsoleCtrlHandler(on_console_control, TRUE)) {
    std::lock_guard lock(handler_mutex);
    handler_callback = nullptr;
    return std::unexpected(Error::last_os_error("SetConsoleCtrlHandler"));
  }
  return std::make_unique<InterruptWatch>(std::move(state));
}

InterruptWatch::InterruptWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

InterruptWatch::~InterruptWatch() {
  ::SetConsoleCtrlHandler(on_console_control, FALSE);
  std::lock_guard lock(handler_mutex);
  handler_callback = nullptr;
}

bool interrupt_pending() { return false; }

}  // namespace runner::platform
