// The broker on Windows: one thread, one WaitForMultipleObjects loop over the
// stop event (set by the console control handler), the seed anchor's
// listening pipe instance, the brain's process handle and the core's timer.
// BrokerCore decides what follows each event; this file waits for events and
// makes the OS calls.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "kyr/broker_core.hpp"
#include "kyr/cli.hpp"
#include "kyr/daemon.hpp"
#include "kyr/messages.hpp"
#include "kyr/supervisor.hpp"
#include "kyr/win32.hpp"

namespace kyr {

namespace {

using namespace win32;

constexpr DWORD stop_grace_ms = 2000;
// Windows ends a process this long after it returns from a close, logoff or
// shutdown notice, and at most about 5 s after the notice came.
constexpr DWORD close_grace_ms = 4000;
// With no pipe instance (creating one failed), how soon to try again.
constexpr DWORD anchor_retry_ms = 100;

// The console control handler runs on a thread of its own: it only sets the
// event, and the loop does the rest.
HANDLE stop_event = nullptr;
HANDLE stopped_event = nullptr;
std::atomic<DWORD> stop_request{0};

BOOL WINAPI on_console_control(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      stop_request = type;
      SetEvent(stop_event);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning ends the process at once: wait for the loop to stop the brain and clean up.
      stop_request = type;
      SetEvent(stop_event);
      WaitForSingleObject(stopped_event, close_grace_ms);
      return TRUE;
    default:
      return FALSE;
  }
}

std::string describe_stop(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT: return "Ctrl+C";
    case CTRL_BREAK_EVENT: return "Ctrl+Break";
    case CTRL_CLOSE_EVENT: return "the console closing";
    case CTRL_LOGOFF_EVENT: return "logoff";
    case CTRL_SHUTDOWN_EVENT: return "shutdown";
    default: return "a stop request";
  }
}

class Broker final : public BrokerHost {
 public:
  Broker(Home home, UniqueHandle lock, std::wstring pipe_name, bool log)
      : home_(std::move(home)),
        lock_(std::move(lock)),
        pid_(GetCurrentProcessId()),
        pipe_name_(std::move(pipe_name)),
        core_(*this, pid_, common::path_to_utf8(home_.path), log, Clock::now()) {}

  // The job that ends the brains with us, the stop events, the timer and the
  // seed anchor's first pipe instance.
  std::expected<void, Error> open();
  int run();

 private:
  WakeUp failed_wait();
  WakeUp take_events(bool woken_by_timer);
  std::string take_ended_brain();
  void answer_status_requests(Clock::time_point now);
  void reopen_listener(bool first);
  int finish();

  // BrokerHost
  std::expected<std::uint32_t, Error> spawn_brain() override;
  void release_ended_brains() override { ended_.clear(); }
  void stop_brain() override;
  std::expected<void, WriteError> write_file(std::string_view name, std::string_view text) override;
  std::expected<void, Error> remove_file(std::string_view name) override { return win32::remove_file(home_.path, name); }
  void arm_timer(Clock::duration delay) override;
  std::optional<std::string> home_gone() override { return win32::home_gone(home_); }
  void say(std::string_view line) override { write_stderr(std::string(line) + "\n"); }

  Home home_;
  UniqueHandle lock_;  // held while we run: keeps a second broker of this home out (empty: the name is another user's)
  DWORD pid_;
  std::wstring pipe_name_;
  UniqueHandle job_;  // empty when the job we run in refuses to nest ours
  UniqueHandle stop_;
  UniqueHandle stopped_;
  UniqueHandle timer_;
  bool timer_armed_ = false;
  std::unique_ptr<AnchorListener> listener_;
  std::optional<BrainProcess> brain_;
  std::vector<BrainProcess> ended_;  // their handles keep their pids from passing to other processes until released
  BrokerCore core_;
};

std::expected<void, Error> Broker::open() {
  auto job = enter_kill_on_close_job();
  if (job) {
    job_ = std::move(*job);
  } else if (job.error().code == ERROR_ACCESS_DENIED) {
    // A launcher's job that refuses to nest ours (one with UI limits, as CI
    // runners and some launchers set, or any job before Windows 8): the
    // brains go without it. Each still ends once it sees the broker end; only
    // a broker ended outright before its brain has looked is not covered.
    say("kyr: the brains run without a job of their own, since the job kyr runs in refuses one (" +
        job.error().describe() + "); each still ends with the broker");
  } else {
    return std::unexpected(job.error());
  }

  stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  stopped_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop_ || !stopped_) return std::unexpected(Error::last_os_error("CreateEventW"));
  stop_event = stop_.get();
  stopped_event = stopped_.get();
  // `start /b` (and any parent that created us in a new process group) hands
  // us Ctrl+C ignored; the broker's stop is Ctrl+C, so it is taken back.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(on_console_control, TRUE)) return std::unexpected(Error::last_os_error("SetConsoleCtrlHandler"));

  // A synchronization timer: a wait on it consumes its signal, and each arming starts it afresh.
  timer_.reset(CreateWaitableTimerW(nullptr, FALSE, nullptr));
  if (!timer_) return std::unexpected(Error::last_os_error("CreateWaitableTimerW"));

  auto listener = AnchorListener::open(pipe_name_, true);
  if (!listener) return std::unexpected(listener.error());
  listener_ = std::move(*listener);
  return {};
}

int Broker::run() {
  // The anchor file names the channel: the status command finds it there.
  core_.start(Clock::now(), common::narrow(pipe_name_) + "\n");
  while (!core_.finished()) {
    std::vector<HANDLE> handles{stop_.get()};
    if (listener_) handles.push_back(listener_->event());
    if (brain_) handles.push_back(brain_->process.get());
    const DWORD timer_slot = static_cast<DWORD>(handles.size());
    if (timer_armed_) handles.push_back(timer_.get());
    const DWORD timeout = listener_ ? INFINITE : anchor_retry_ms;
    const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
    const WakeUp wake = woke == WAIT_FAILED ? failed_wait() : take_events(woke == WAIT_OBJECT_0 + timer_slot);
    const Clock::time_point now = Clock::now();
    core_.wake(now, wake);
    if (core_.finished()) break;
    if (!listener_) reopen_listener(true);
    answer_status_requests(now);
  }
  return finish();
}

WakeUp Broker::failed_wait() {
  say("kyr: " + Error::last_os_error("WaitForMultipleObjects").describe());
  WakeUp wake;
  wake.stop = StopRequest{"a failed wait", exit_failure};
  return wake;
}

// The wait names one signalled handle; every one is looked at, each without waiting.
WakeUp Broker::take_events(bool woken_by_timer) {
  WakeUp wake;
  if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) wake.stop = StopRequest{describe_stop(stop_request), exit_ok};
  if (brain_ && WaitForSingleObject(brain_->process.get(), 0) == WAIT_OBJECT_0) wake.brain_ended = take_ended_brain();
  // A synchronization timer's signal goes to the one wait that sees it: the
  // loop's own, or this look.
  if (timer_armed_ && (woken_by_timer || WaitForSingleObject(timer_.get(), 0) == WAIT_OBJECT_0)) {
    timer_armed_ = false;
    wake.timer = true;
  }
  return wake;
}

int Broker::finish() {
  // The brain has been stopped: the job has nothing left to end. Closed with
  // its limit in place, as our exit would close it, it would end us as its
  // member, and under Wine with exit code 0 in place of ours.
  if (job_) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION no_limits{};
    SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &no_limits, sizeof no_limits);
  }
  listener_.reset();
  SetEvent(stopped_.get());
  return core_.exit_status();
}

// Learns how the current brain ended and sets it aside, its handle still held.
std::string Broker::take_ended_brain() {
  DWORD code = 0;
  std::string how = "ended";
  if (GetExitCodeProcess(brain_->process.get(), &code)) {
    how = describe_exit(code);
  } else {
    say("kyr: " + Error::last_os_error("GetExitCodeProcess").describe());
  }
  ended_.push_back(std::move(*brain_));
  brain_.reset();
  return how;
}

void Broker::answer_status_requests(Clock::time_point now) {
  while (listener_ && listener_->has_client()) {
    // The next instance exists before this one closes: a client arriving in
    // between must find the pipe, or it would take the daemon for gone.
    std::unique_ptr<AnchorListener> answered = std::move(listener_);
    reopen_listener(false);
    answered->reply(format_status(core_.snapshot(now)));
  }
}

// Without any instance the pipe is gone, and its name free for anyone: the
// first new one must then be a first instance again.
void Broker::reopen_listener(bool first) {
  auto listener = AnchorListener::open(pipe_name_, first);
  if (!listener) {
    say("kyr: " + listener.error().describe());
    return;
  }
  listener_ = std::move(*listener);
}

std::expected<std::uint32_t, Error> Broker::spawn_brain() {
  auto spawned = win32::spawn_brain(pid_);
  if (!spawned) return std::unexpected(spawned.error());
  brain_ = std::move(*spawned);
  return brain_->pid;
}

std::expected<void, WriteError> Broker::write_file(std::string_view name, std::string_view text) {
  auto written = replace_file(home_.path, name, text);
  if (written) return {};
  // MoveFileExW fails so while someone holds the target open, even when they
  // share deletion (Wine says access denied); readers, virus scanners and
  // indexers let go by themselves. Only a file that cannot be created says
  // the home is not writable: a move is also denied over a file held open or
  // a directory in its place.
  const Error& error = written.error();
  const bool denied = error.code == ERROR_ACCESS_DENIED;
  return std::unexpected(
      WriteError{error, denied || error.code == ERROR_SHARING_VIOLATION, denied && error.context.starts_with("create ")});
}

void Broker::arm_timer(Clock::duration delay) {
  // Relative due times are negative, in units of 100 ns; rounded up, so that
  // the timer never fires before its time.
  const auto ticks = std::chrono::ceil<std::chrono::duration<long long, std::ratio<1, 10'000'000>>>(delay).count();
  LARGE_INTEGER due{};
  due.QuadPart = -ticks;
  timer_armed_ = SetWaitableTimer(timer_.get(), &due, 0, nullptr, nullptr, FALSE) != 0;
  if (!timer_armed_) say("kyr: " + Error::last_os_error("SetWaitableTimer").describe());
}

void Broker::stop_brain() {
  release_ended_brains();
  if (!brain_) return;
  // A brain has nothing to save and no window to close: it is ended outright.
  TerminateProcess(brain_->process.get(), 1);
  WaitForSingleObject(brain_->process.get(), stop_grace_ms);
  brain_.reset();
}

}  // namespace

int run_broker(const std::filesystem::path& home, bool log) {
  auto opened_home = win32::open_home(home);
  if (!opened_home) {
    write_stderr("kyr: " + opened_home.error() + "\n");
    return exit_usage;
  }
  auto lock = win32::take_broker_lock(*opened_home);
  if (!lock) {
    if (lock.error().code == ERROR_ALREADY_EXISTS) {
      write_stderr("kyr: a broker already runs in " + win32::quoted_home(home) + "\n");
    } else {
      write_stderr("kyr: " + lock.error().describe() + "\n");
    }
    return exit_failure;
  }
  if (lock->held_by) {
    write_stderr("kyr: the broker lock of " + win32::quoted_home(home) + " is held by " + *lock->held_by +
                 "; only the home check keeps a second broker out\n");
  }
  // The lock's name may be another user's, and a broker of ours in another
  // session holds a lock of its own: one that answers at the home's anchor
  // keeps us out all the same.
  if (win32::our_broker_serves(*opened_home)) {
    write_stderr("kyr: a broker already runs in " + win32::quoted_home(home) + "\n");
    return exit_failure;
  }
  // The channel's name is new and random; the core publishes it in the
  // anchor file, where the status command finds it.
  auto pipe_name = win32::new_anchor_pipe_name();
  if (!pipe_name) {
    write_stderr("kyr: " + pipe_name.error().describe() + "\n");
    return exit_failure;
  }
  Broker broker(std::move(*opened_home), std::move(lock->handle), std::move(*pipe_name), log);
  if (auto opened = broker.open(); !opened) {
    write_stderr("kyr: " + opened.error().describe() + "\n");
    return exit_failure;
  }
  return broker.run();
}

}  // namespace kyr
