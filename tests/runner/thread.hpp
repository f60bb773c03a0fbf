#pragma once

// The runner's threads: each case runs on one of its own, named after it.
// NativeThread is the same on every platform; thread_posix.cpp and
// thread_win32.cpp start the system's thread and wait for its end.

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace runner::platform {

// A started thread. join() waits for its end; so do the destructor of a
// thread not joined and an assignment, for the thread it replaces.
class NativeThread {
 public:
  struct System;  // the system's thread, as each platform keeps it
  explicit NativeThread(System* started) : thread_(started) {}

  void join() { thread_.reset(); }

 private:
  // Waits for the thread's end, then lets go of it.
  struct Join {
    void operator()(System* thread) const;
  };
  std::unique_ptr<System, Join> thread_;
};

struct ThreadStartError {
  bool would_block = false;  // resources momentarily exhausted: worth running the body elsewhere
  common::Error error;
};

// Starts `body` on a new thread.
std::expected<NativeThread, ThreadStartError> start_thread(std::function<void()> body);

// Names the calling thread for debuggers and system tools; Linux keeps the
// first 15 bytes of it (cut where no UTF-8 sequence breaks). Whether the
// system took the name.
bool name_current_thread(std::string_view name);

}  // namespace runner::platform
