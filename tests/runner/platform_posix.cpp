#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <optional>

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

std::expected<void, Error> open_missing_standard_streams() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec: the daemons the cases start inherit the standard streams.
    UniqueFd null(::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
    if (!null) return std::unexpected(Error::last_os_error("open /dev/null"));
    // The lowest free number, which is `fd` unless another thread has just
    // opened something of its own.
    if (null.get() == fd) {
      null.release();
    } else if (::dup2(null.get(), fd) < 0) {
      return std::unexpected(Error::last_os_error("dup2 /dev/null"));
    }
  }
  return {};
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

// The interrupt signals are blocked in every thread of the run (the threads
// that start later inherit the mask) and read from a signalfd by the watcher,
// so an interrupt is seen at once whatever the cases are doing: no handler
// waits for a thread that happens to be asleep in a case. The watcher also
// polls standard output for the error a pipe reports once its reader has gone
// (`brain_split | head -1`), so that the run ends then and not at its next
// write. A pipe tells the watcher to quit.
namespace {

// Every request to end that a person or a tool sends: Ctrl-C and Ctrl-\, a
// termination, a lost terminal, and the user and alarm signals, whose default
// would end the run on the spot and leave its daemons behind. Signals that
// report a fault (SIGSEGV, SIGABRT) keep their default, and so do SIGPROF and
// SIGVTALRM, which profilers use.
constexpr int interrupt_signal_numbers[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : interrupt_signal_numbers) sigaddset(&set, signal_number);
  return set;
}

// The second request gets the system's default treatment: unblocked on this
// thread and raised again, it ends the process as it would have without us.
[[noreturn]] void end_by_signal(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

enum Slot { signal_slot, quit_slot, stdout_slot, slot_count };

}  // namespace

struct InterruptWatch::State {
  UniqueFd signals;
  UniqueFd quit_read;
  UniqueFd quit_write;
  sigset_t previous_mask{};
  std::optional<NativeThread> watcher;
};

std::expected<std::unique_ptr<InterruptWatch>, Error> InterruptWatch::start(std::function<void()> on_interrupt) {
  auto state = std::make_unique<State>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::last_os_error("pipe2"));
  state->quit_read.reset(fds[0]);
  state->quit_write.reset(fds[1]);

  const sigset_t interrupts = interrupt_signals();
  ::pthread_sigmask(SIG_BLOCK, &interrupts, &state->previous_mask);
  state->signals.reset(::signalfd(-1, &interrupts, SFD_CLOEXEC));
  if (!state->signals) {
    Error error = Error::last_os_error("signalfd");
    ::pthread_sigmask(SIG_SETMASK, &state->previous_mask, nullptr);
    return std::unexpected(error);
  }

  auto watcher = start_thread([signals = state->signals.get(), quit = state->quit_read.get(),
                               on_interrupt = std::move(on_interrupt)] {
    bool interrupted = false;
    // No events asked of stdout: poll reports its error and hang-up states alone.
    pollfd fds[slot_count] = {{signals, POLLIN, 0}, {quit, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    for (;;) {
      if (::poll(fds, slot_count, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[quit_slot].revents != 0) return;
      if (fds[stdout_slot].revents != 0) {
        // Reported once: the state stays. A descriptor that is not open is simply not watched.
        const bool reader_gone = (fds[stdout_slot].revents & (POLLERR | POLLHUP)) != 0;
        fds[stdout_slot].fd = -1;
        if (reader_gone && !interrupted) {
          interrupted = true;
          on_interrupt();
        }
      }
      if (fds[signal_slot].revents == 0) continue;
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      if (interrupted) end_by_signal(static_cast<int>(info.ssi_signo));
      interrupted = true;
      on_interrupt();
    }
  });
  if (!watcher) {
    ::pthread_sigmask(SIG_SETMASK, &state->previous_mask, nullptr);
    return std::unexpected(watcher.error().error);
  }
  state->watcher.emplace(std::move(*watcher));
  return std::make_unique<InterruptWatch>(std::move(state));
}

InterruptWatch::InterruptWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

InterruptWatch::~InterruptWatch() {
  char byte = 'q';
  ssize_t written = ::write(state_->quit_write.get(), &byte, 1);
  static_cast<void>(written);
  state_->watcher->join();
  ::pthread_sigmask(SIG_SETMASK, &state_->previous_mask, nullptr);
}

bool interrupt_pending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int signal_number : interrupt_signal_numbers) {
    if (sigismember(&pending, signal_number)) return true;
  }
  return false;
}

void keep_running_on_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace runner::platform
