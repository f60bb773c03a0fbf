/*
 * Hands a heap-held body to a new pthread, which frees it after the call, while the handle keeps
 * the thread's id until the join.
 */
#include <pthread.h>

#include <cerrno>
#include <string>

#include "common/text.hpp"
#include "runner/thread.hpp"

namespace runner::platform {

using common::Error;

struct NativeThread::System {
  pthread_t thread;
};

// unique_ptr skips its deleter when it holds null, so a second join() does nothing.
void NativeThread::Join::operator()(System* thread) const {
  ::pthread_join(thread->thread, nullptr);
  delete thread;
}

namespace {

void* thread_entry(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}

}  // namespace

std::expected<NativeThread, ThreadStartError> start_thread(std::function<void()> body) {
  auto system = std::make_unique<NativeThread::System>();
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  int result = ::pthread_create(&system->thread, nullptr, thread_entry, owned.get());
  if (result != 0) {
    // pthread_create returns its error instead of setting errno.
    return std::unexpected(ThreadStartError{result == EAGAIN, Error::from_os(result, "pthread_create")});
  }
  // The new thread may already have deleted the body: `owned` must let go of it, or it would be
  // freed twice.
  owned.release();
  return NativeThread(system.release());
}

bool name_current_thread(std::string_view name) {
  // The kernel keeps 15 bytes and refuses longer names outright.
  std::string kept(common::utf8_prefix(name, 15));
  // The copy also supplies the terminating null that a string_view need not have.
  return ::pthread_setname_np(::pthread_self(), kept.c_str()) == 0;
}

}  // namespace runner::platform
