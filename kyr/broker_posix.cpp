// The broker on POSIX: one thread, one poll loop over a signalfd (SIGTERM,
// SIGINT), the seed anchor's listening socket, a timerfd for the core's
// timer and the brain's pidfd. BrokerCore decides what follows each event;
// this file waits for events and makes the OS calls.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/pidfd.hpp"
#include "kyr/broker_core.hpp"
#include "kyr/cli.hpp"
#include "kyr/daemon.hpp"
#include "kyr/messages.hpp"
#include "kyr/posix.hpp"
#include "kyr/supervisor.hpp"

namespace kyr {

namespace {

using namespace posix;

constexpr int stop_grace_ms = 2000;

// Our sockets and pipes must never become someone's stdout: a broker started
// with a closed standard stream gets /dev/null in its place.
void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // Inherited on purpose: it stands in for a standard stream.
      int opened = retry_interrupted([] { return ::open("/dev/null", O_RDWR); });
      if (opened >= 0 && opened != fd) ::close(opened);
    }
  }
}

class Broker final : public BrokerHost {
 public:
  Broker(UniqueFd home, std::filesystem::path home_path, bool log)
      : home_(std::move(home)),
        home_path_(std::move(home_path)),
        pid_(::getpid()),
        core_(*this, static_cast<std::uint32_t>(pid_), home_path_.string(), log, Clock::now()) {}

  // The stop signals, the timer and the seed anchor's channel; gives the channel's name.
  std::expected<std::string, Error> open();
  int run(std::string_view anchor_name);

 private:
  enum Slot : std::size_t { signal_slot, listen_slot, timer_slot, brain_slot, slot_count };

  std::optional<StopRequest> take_stop_request();
  std::string take_ended_brain();
  void answer_status_requests(Clock::time_point now);
  void send_reply(int client, std::string_view reply);

  // BrokerHost
  std::expected<std::uint32_t, Error> spawn_brain() override;
  void release_ended_brains() override;
  void stop_brain() override;
  std::expected<void, WriteError> write_file(std::string_view name, std::string_view text) override;
  std::expected<void, Error> remove_file(std::string_view name) override {
    return posix::remove_file(home_.get(), name);
  }
  void arm_timer(Clock::duration delay) override;
  std::optional<std::string> home_gone() override;
  void say(std::string_view line) override { write_stderr(std::string(line) + "\n"); }

  UniqueFd home_;
  std::filesystem::path home_path_;
  pid_t pid_;
  UniqueFd signals_;
  UniqueFd listener_;
  UniqueFd timer_;
  std::optional<BrainProcess> brain_;
  std::vector<BrainProcess> ended_;  // zombies until released: their pids stay taken
  BrokerCore core_;
};

std::expected<std::string, Error> Broker::open() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (retry_interrupted([&] { return ::sigprocmask(SIG_BLOCK, &stops, nullptr); }) != 0) return std::unexpected(Error::last_os_error("sigprocmask"));
  signals_.reset(retry_interrupted([&] { return ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK); }));
  if (!signals_) return std::unexpected(Error::last_os_error("signalfd"));
  // A client that hangs up before reading its reply must not end the broker.
  ::signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD, inherited from whoever started us, would reap the
  // brain before we learn how it ended.
  ::signal(SIGCHLD, SIG_DFL);

  timer_.reset(retry_interrupted([] { return ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK); }));
  if (!timer_) return std::unexpected(Error::last_os_error("timerfd_create"));

  auto name = new_anchor_name();
  if (!name) return std::unexpected(name.error());
  auto listener = listen_on_anchor(*name);
  if (!listener) return std::unexpected(listener.error());
  listener_ = std::move(*listener);
  return name;
}

int Broker::run(std::string_view anchor_name) {
  core_.start(Clock::now(), std::string(anchor_name) + "\n");
  while (!core_.finished()) {
    pollfd fds[slot_count];
    auto watch = [&fds](Slot slot, int fd) { fds[slot] = pollfd{fd, POLLIN, 0}; };
    watch(signal_slot, signals_.get());
    watch(listen_slot, listener_.get());
    watch(timer_slot, timer_.get());
    watch(brain_slot, brain_ ? brain_->pidfd.get() : -1);  // poll skips negative descriptors

    WakeUp wake;
    if (::poll(fds, slot_count, -1) < 0) {
      if (errno == EINTR) continue;
      say("kyr: " + Error::last_os_error("poll").describe());
      wake.stop = StopRequest{"a failed poll", exit_failure};
    } else {
      if (fds[signal_slot].revents != 0) wake.stop = take_stop_request();
      if (fds[brain_slot].revents != 0) wake.brain_ended = take_ended_brain();
      if (fds[timer_slot].revents != 0) {
        // Read only to rearm the descriptor's readiness: a read that fails
        // leaves it readable, and the next poll comes back at once.
        std::uint64_t expirations;
        (void)retry_interrupted([&] { return ::read(timer_.get(), &expirations, sizeof expirations); });
        wake.timer = true;
      }
    }
    const Clock::time_point now = Clock::now();
    core_.wake(now, wake);
    if (!core_.finished() && fds[listen_slot].revents != 0) answer_status_requests(now);
  }
  return core_.exit_status();
}

std::optional<StopRequest> Broker::take_stop_request() {
  signalfd_siginfo info;
  // A read that fails leaves the signal pending, and the descriptor readable for the next poll.
  while (retry_interrupted([&] { return ::read(signals_.get(), &info, sizeof info); }) ==
         static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGTERM) return StopRequest{"SIGTERM", exit_ok};
    if (info.ssi_signo == SIGINT) return StopRequest{"SIGINT", exit_ok};
  }
  return std::nullopt;
}

// Learns how the current brain ended and sets it aside, unreaped.
std::string Broker::take_ended_brain() {
  // A readable pidfd means the brain has ended: this wait returns at once.
  siginfo_t info{};
  int waited;
  do {
    waited = ::waitid(P_PIDFD, static_cast<id_t>(brain_->pidfd.get()), &info, WEXITED | WNOWAIT);
  } while (waited != 0 && errno == EINTR);
  ended_.push_back(std::move(*brain_));
  brain_.reset();
  if (waited != 0) {
    say("kyr: " + Error::last_os_error("waitid").describe());
    return "ended";
  }
  return describe_exit(info);
}

void Broker::release_ended_brains() {
  for (const BrainProcess& ended : ended_) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(ended.pidfd.get()), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }
  ended_.clear();
}

void Broker::answer_status_requests(Clock::time_point now) {
  const uid_t self = ::geteuid();
  for (;;) {
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) say("kyr: " + Error::last_os_error("accept4").describe());
      return;
    }
    auto uid = peer_uid(client.get());
    if (!uid) {
      say("kyr: a status request goes unanswered: " + uid.error().describe());
      continue;
    }
    if (*uid != self) continue;  // someone else's: refused by design, and not worth a line each time
    send_reply(client.get(), format_status(core_.snapshot(now)));
  }
}

// Sent at once and never waited on: a few hundred bytes fit the buffer of a
// fresh socket, and a client that is gone just misses its reply. Any other
// failure leaves a client waiting for nothing, and is said.
void Broker::send_reply(int client, std::string_view reply) {
  while (!reply.empty()) {
    const ssize_t sent =
        retry_interrupted([&] { return ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (sent < 0) {
      if (errno == EPIPE || errno == ECONNRESET) return;
      say("kyr: a status reply was not sent: " + Error::last_os_error("send").describe());
      return;
    }
    reply.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::expected<void, WriteError> Broker::write_file(std::string_view name, std::string_view text) {
  auto written = replace_file(home_.get(), name, text);
  if (written) return {};
  const Error& error = written.error();
  return std::unexpected(WriteError{error, false, error.code == EACCES && error.context.starts_with("create ")});
}

std::expected<std::uint32_t, Error> Broker::spawn_brain() {
  auto spawned = posix::spawn_brain(pid_, "kyr");
  if (!spawned) return std::unexpected(spawned.error());
  brain_ = std::move(*spawned);
  return static_cast<std::uint32_t>(brain_->pid);
}

void Broker::arm_timer(Clock::duration delay) {
  // At least a nanosecond: an all-zero it_value would disarm the timer.
  auto ns = std::max<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count(), 1);
  itimerspec timeout{};
  timeout.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  timeout.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (retry_interrupted([&] { return ::timerfd_settime(timer_.get(), 0, &timeout, nullptr); }) != 0) {
    say("kyr: " + Error::last_os_error("timerfd_settime").describe());
  }
}

// The directory we hold open stays ours whatever happens to its name: gone
// once it has no name left (removed), or once KYR_HOME names no directory or
// another one (moved away, or replaced).
std::optional<std::string> Broker::home_gone() {
  struct stat held{};
  if (retry_interrupted([&] { return ::fstat(home_.get(), &held); }) != 0) return std::nullopt;
  if (held.st_nlink == 0) return "was removed";
  struct stat named{};
  if (retry_interrupted([&] { return ::stat(home_path_.c_str(), &named); }) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "was removed or moved away";
    return std::nullopt;  // unreachable for now (a parent's permissions, say): not proof that it went
  }
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return "now names another directory";
  return std::nullopt;
}

void Broker::stop_brain() {
  release_ended_brains();
  if (!brain_) return;
  const UniqueFd& pidfd = brain_->pidfd;
  (void)common::signal_pidfd(pidfd, SIGTERM);
  pollfd ended{pidfd.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&ended, 1, stop_grace_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) (void)common::signal_pidfd(pidfd, SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0 && errno == EINTR) {
  }
  brain_.reset();
}

}  // namespace

int run_broker(const std::filesystem::path& home, bool log) {
  ensure_standard_streams();
  auto dir = posix::open_home(home, true);
  if (!dir) {
    write_stderr("kyr: " + dir.error().message + "\n");
    return dir.error().status;
  }
  // As ssh refuses keys that others can write: what lies in the home steers the
  // broker, so a home that others control is refused before anything in it is read.
  if (auto checked = posix::check_home_is_private(dir->get(), home); !checked) {
    write_stderr("kyr: " + checked.error().message + "\n");
    return checked.error().status;
  }
  // One broker per home; the lock goes with the broker however it ends.
  if (retry_interrupted([&] { return ::flock(dir->get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) {
      write_stderr("kyr: a broker already runs in KYR_HOME '" + home.string() + "'\n");
    } else {
      write_stderr("kyr: " + posix::Error::last_os_error("lock KYR_HOME").describe() + "\n");
    }
    return exit_failure;
  }
  Broker broker(std::move(*dir), home, log);
  auto anchor_name = broker.open();
  if (!anchor_name) {
    write_stderr("kyr: " + anchor_name.error().describe() + "\n");
    return exit_failure;
  }
  return broker.run(*anchor_name);
}

}  // namespace kyr
