#pragma once

// The OS side of interrupts: what turns a signal or a console event into a
// call on an ordinary thread. interrupt.hpp holds what the run then does.

#include <expected>
#include <functional>
#include <memory>

#include "common/error.hpp"

namespace runner::platform {

// Turns interrupts into a call of `on_interrupt` on an ordinary thread (never
// in a signal handler), until the watch is destroyed. Interrupts are, on
// POSIX, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM (the
// requests a person or a tool sends, whose default would end the run without
// its clean-up) and a standard output whose reader has gone; on Windows,
// Ctrl-C, Ctrl-Break and the closing of the console (a closing console leaves
// the process about five seconds, so `on_interrupt` must be quick). A second
// request, once the call for the first has returned, gets the system's
// default treatment. Fails when the watch cannot be set up (POSIX: its pipe,
// signalfd or thread); the run must not go on without it.
class InterruptWatch {
 public:
  struct State;
  static std::expected<std::unique_ptr<InterruptWatch>, common::Error> start(std::function<void()> on_interrupt);
  explicit InterruptWatch(std::unique_ptr<State> state);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  std::unique_ptr<State> state_;
};

// Whether an interrupt has arrived that the watch has not yet picked up
// (POSIX: a signal still pending; Windows: never, its handler runs at once).
bool interrupt_pending();

}  // namespace runner::platform
