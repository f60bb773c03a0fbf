#pragma once

#include <thread>
#include <utility>

namespace runner {

// The capture sink and case name of the calling thread, to hand to a thread
// that a case starts so that what it writes lands in the case's buffer too.
struct ThreadContext;
ThreadContext* current_thread_context();
void adopt_thread_context(ThreadContext* context);

// std::thread whose body writes into the starting case's capture.
template <class F, class... Args>
std::thread start_case_thread(F&& f, Args&&... args) {
  ThreadContext* context = current_thread_context();
  return std::thread(
      [context](auto&& fn, auto&&... a) {
        adopt_thread_context(context);
        std::forward<decltype(fn)>(fn)(std::forward<decltype(a)>(a)...);
      },
      std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace runner
