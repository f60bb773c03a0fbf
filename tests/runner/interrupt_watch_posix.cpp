#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <optional>

#include "common/unique_fd.hpp"
#include "runner/interrupt_watch.hpp"
#include "runner/thread.hpp"

namespace runner::platform {

using common::Error;
using common::UniqueFd;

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
  // Closing the write end is what wakes the watcher (a hang-up on its read
  // end), whatever became of the byte: a write that failed cannot leave the
  // join waiting for ever.
  char byte = 'q';
  while (::write(state_->quit_write.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  state_->quit_write.reset();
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

}  // namespace runner::platform
