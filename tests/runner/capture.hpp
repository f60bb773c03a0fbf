#pragma once

// Output of a running case. std::cout, std::cerr and std::clog dispatch every
// write on the writing thread's context: with capture on, a thread that
// belongs to a case writes into the case's buffer; with capture off it writes
// to the console a whole line at a time, so that two cases' lines never mix;
// any other thread writes to the console as it goes. Child processes are not
// affected; they write to the streams they inherit.

#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runner/case_progress.hpp"

namespace runner {

// What one case's threads have written, shared by the case's thread and every
// thread it starts with start_case_thread.
class CaptureBuffer {
 public:
  void append(std::string_view text);
  std::string contents() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// What one case's threads have reported leaked (report_leak), in order.
class LeakList {
 public:
  void add(std::string description);
  std::vector<std::string> contents() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> descriptions_;
};

// The case a thread works for: its name (for failure reports), the buffer its
// output goes to (with capture on), and the leaks it reports.
struct ThreadContext : std::enable_shared_from_this<ThreadContext> {
  ThreadContext(std::string name, std::shared_ptr<CaptureBuffer> buffer)
      : case_name(std::move(name)), capture(std::move(buffer)) {}

  std::string case_name;
  std::shared_ptr<CaptureBuffer> capture;  // null with capture off
  LeakList leaks;
  CaseProgress progress;
};

// The calling thread's context; null on a thread that belongs to no case.
std::shared_ptr<ThreadContext> current_thread_context();

struct PendingLines;

// Makes `context` the calling thread's context until the scope ends, then
// restores the previous one (a case run on the runner's own thread must not
// leave its context behind). Without capture, the scope holds the thread's
// unfinished line on each stream and writes it out when it ends.
class ThreadContextScope {
 public:
  explicit ThreadContextScope(std::shared_ptr<ThreadContext> context);
  ~ThreadContextScope();
  ThreadContextScope(const ThreadContextScope&) = delete;
  ThreadContextScope& operator=(const ThreadContextScope&) = delete;

 private:
  std::shared_ptr<ThreadContext> current_;
  ThreadContext* previous_;
  std::unique_ptr<PendingLines> pending_;
  PendingLines* previous_pending_;
};

// Writes a case's own text (a failure report, a note of the runner) where the
// case's output goes: its capture buffer, or stderr with capture off or
// outside any case.
void write_case_output(std::string_view text);

// Routes std::cout, std::cerr and std::clog through the per-thread dispatch,
// capture on or off. Idempotent; stays in place for the life of the process,
// since threads that cases started may still write after the run.
void install_capture();

// std::thread whose body works for the starting case: same name in failure
// reports, output into the same capture buffer, leaks reported for the case.
// A thread that cannot be had throws std::system_error, which fails the case
// (as an uncaught exception) and says what could not be done.
template <class F, class... Args>
std::thread start_case_thread(F&& f, Args&&... args) {
  try {
    return std::thread(
        [context = current_thread_context()](auto&& fn, auto&&... a) {
          ThreadContextScope scope(context);
          std::forward<decltype(fn)>(fn)(std::forward<decltype(a)>(a)...);
        },
        std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "cannot start a thread for the test");
  }
}

}  // namespace runner
