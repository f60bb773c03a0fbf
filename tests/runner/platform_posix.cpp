#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/unique_fd.hpp"
#include "runner/platform.hpp"

namespace runner::platform {

using common::Error;
using common::UniqueFd;

std::expected<std::vector<std::string>, Error> command_line_arguments() {
  UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(Error::last_os_error("open /proc/self/cmdline"));
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::last_os_error("read /proc/self/cmdline"));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Each argument ends with a NUL, an empty one included.
  std::vector<std::string> args;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\0', begin);
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text, begin, end - begin);
    begin = end + 1;
  }
  return args;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

unsigned logical_processor_count() {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 0;
}

bool stdout_is_color_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool name_current_thread(std::string_view name) {
  // The kernel keeps 15 bytes and refuses longer names outright.
  std::string kept(utf8_prefix(name, 15));
  return ::pthread_setname_np(::pthread_self(), kept.c_str()) == 0;
}

struct NativeThread::Handle {
  pthread_t thread;
  bool joined = false;
};

NativeThread::NativeThread(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
NativeThread::NativeThread(NativeThread&&) noexcept = default;
NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = std::move(other.handle_);
  }
  return *this;
}
NativeThread::~NativeThread() { join(); }

void NativeThread::join() {
  if (!handle_ || handle_->joined) return;
  ::pthread_join(handle_->thread, nullptr);
  handle_->joined = true;
}

namespace {

void* thread_entry(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}

}  // namespace

std::expected<NativeThread, ThreadStartError> start_thread(std::function<void()> body) {
  auto handle = std::make_unique<NativeThread::Handle>();
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  int result = ::pthread_create(&handle->thread, nullptr, thread_entry, owned.get());
  if (result != 0) {
    // pthread_create returns its error instead of setting errno.
    return std::unexpected(ThreadStartError{result == EAGAIN, Error::from_os(result, "pthread_create")});
  }
  owned.release();
  return NativeThread(std::move(handle));
}

// Signals reach the watch through a pipe: the handler may do little more
// than write(2), and the watcher thread does the rest.
namespace {

std::atomic<int> interrupt_pipe{-1};

extern "C" void on_signal(int) {
  int saved = errno;
  int fd = interrupt_pipe.load();
  char byte = 'i';
  if (fd >= 0) {
    ssize_t written = ::write(fd, &byte, 1);
    static_cast<void>(written);
  }
  errno = saved;
}

}  // namespace

struct InterruptWatch::State {
  UniqueFd read_end;
  UniqueFd write_end;
  struct sigaction previous_int {};
  struct sigaction previous_term {};
  std::thread watcher;
};

std::expected<std::unique_ptr<InterruptWatch>, Error> InterruptWatch::start(std::function<void()> on_interrupt) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::last_os_error("pipe2"));
  auto state = std::make_unique<State>();
  state->read_end.reset(fds[0]);
  state->write_end.reset(fds[1]);
  // A full pipe must never block the handler; one byte in it is enough.
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) return std::unexpected(Error::last_os_error("fcntl O_NONBLOCK"));

  state->watcher = std::thread([fd = fds[0], on_interrupt = std::move(on_interrupt)] {
    while (true) {
      char byte = 0;
      ssize_t n = ::read(fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || byte == 'q') return;
      on_interrupt();
    }
  });

  interrupt_pipe.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND: a second Ctrl-C ends the process the ordinary way.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  ::sigaction(SIGINT, &action, &state->previous_int);
  ::sigaction(SIGTERM, &action, &state->previous_term);
  return std::make_unique<InterruptWatch>(std::move(state));
}

InterruptWatch::InterruptWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

InterruptWatch::~InterruptWatch() {
  ::sigaction(SIGINT, &state_->previous_int, nullptr);
  ::sigaction(SIGTERM, &state_->previous_term, nullptr);
  interrupt_pipe.store(-1);
  char byte = 'q';
  ssize_t written = ::write(state_->write_end.get(), &byte, 1);
  static_cast<void>(written);
  state_->watcher.join();
}

}  // namespace runner::platform
