#pragma once

// What the runner needs from the operating system; implemented in
// platform_posix.cpp and platform_win32.cpp.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace runner::platform {

// The process's arguments in UTF-8, the program's path first: /proc/self/cmdline,
// or GetCommandLineW split by the usual Windows rules.
std::expected<std::vector<std::string>, common::Error> command_line_arguments();

// Opens the null device on each of descriptors 0, 1 and 2 that is closed
// (stdin for reading, stdout and stderr for writing), so that no pipe or file
// the run opens later takes a standard stream's number and receives what is
// meant for the console. On Windows, whose handles have no such numbers, a
// standard handle whose value names nothing usable (a value a file opened
// later could get; under Wine, what a closed descriptor becomes) is put on
// the null device; a missing one stays missing and is written to as the
// null device.
std::expected<void, common::Error> open_missing_standard_streams();

// Logical processors the system reports; 0 when it cannot tell.
unsigned logical_processor_count();

// Whether stdout is a terminal that shows ANSI colours (on Windows this also
// turns the console's escape processing on).
bool stdout_is_color_terminal();

// Names the calling thread for debuggers and system tools (Linux keeps 15
// bytes of it); whether the system took the name.
bool name_current_thread(std::string_view name);

// The longest prefix of `text` that fits `max_bytes` without splitting a
// UTF-8 sequence.
inline std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A started thread; join() waits for its end. A thread not joined is joined
// by the destructor.
class NativeThread {
 public:
  struct Handle;
  explicit NativeThread(std::unique_ptr<Handle> handle);
  NativeThread(NativeThread&&) noexcept;
  NativeThread& operator=(NativeThread&&) noexcept;
  ~NativeThread();
  void join();

 private:
  std::unique_ptr<Handle> handle_;
};

struct ThreadStartError {
  bool would_block = false;  // resources momentarily exhausted: worth running the body elsewhere
  common::Error error;
};

// Starts `body` on a new thread.
std::expected<NativeThread, ThreadStartError> start_thread(std::function<void()> body);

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

// A write to a standard stream whose reader has gone fails (EPIPE) instead
// of ending the process, so that the runner can still clean up and say why.
// Children start with the default again. Nothing to do on Windows.
void keep_running_on_broken_pipe();

}  // namespace runner::platform
