// brain_split_guardian: ends what a brain_split run started when the run is
// ended without a say (guardian_link.hpp). Started by the run with its end of the
// channel as stdin; it leaves the run's process group and tree at once (a
// session of its own, its parent gone), so that nothing aimed at the run's
// group or tree takes it too.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/descriptor_passing.hpp"
#include "common/same_path.hpp"
#include "common/environment.hpp"
#include "common/pidfd.hpp"
#include "common/proc_posix.hpp"
#include "common/remove_tree.hpp"
#include "common/taskkill_run.hpp"
#include "common/unique_fd.hpp"
#include "harness/cleanup/guardian_protocol.hpp"

namespace {

namespace protocol = harness::guardian::protocol;
using common::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the guardian goes on ending what comes back (a chain of helpers,
// a process that forks as it is ended) before it gives up on it, and how
// long each tree kill may take.
constexpr auto ending_limit = 5s;
constexpr auto tree_kill_limit = 2s;
constexpr auto removal_limit = 1s;

struct Run {
  UniqueFd pidfd;
  pid_t group = 0;
  unsigned long long start_time = 0;
};

// A daemon, held by its pidfd; its pid and start as they were when it was told.
struct Daemon {
  UniqueFd pidfd;
  pid_t pid = 0;
  unsigned long long start_time = 0;
};

struct Known {
  std::vector<Daemon> daemons;
  std::map<pid_t, Run> runs;
  std::set<std::string> homes;
};

struct Message {
  char kind = 0;
  std::string text;
  UniqueFd attached;
};

// Its own failures only, on the error output the run gave it.
void say(const std::string& line) {
  const std::string text = "brain_split_guardian: " + line + "\n";
  while (::write(STDERR_FILENO, text.data(), text.size()) < 0 && errno == EINTR) {
  }
}

// One packet; nothing at the end of the channel, or on its failure.
std::optional<Message> receive(int channel) {
  char buffer[8192];
  auto received = common::receive_with_descriptor(channel, std::span<char>(buffer, sizeof buffer));
  if (!received) {
    say(common::Error{received.error().code, "read the run's channel", received.error().text}.describe() +
        "; ending what it knows");
    return std::nullopt;
  }
  if (received->size == 0) return std::nullopt;
  // A pidfd that did not fit (no descriptor left) is a daemon it cannot end: said.
  if (received->descriptor_dropped) say("a process it was told of could not be received: out of descriptors");
  return Message{buffer[0], std::string(buffer + 1, received->size - 1), std::move(received->descriptor)};
}

// The pid a pidfd names, from /proc/self/fdinfo; 0 when it cannot be read,
// and -1 (as the kernel says) once its process has ended.
pid_t pid_of(const UniqueFd& pidfd) {
  std::string text;
  const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd.get());
  if (!common::proc::read_text(path.c_str(), text)) return 0;
  const std::size_t at = text.find("\nPid:");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::strtol(text.c_str() + at + 5, nullptr, 10));
}

std::filesystem::path own_directory() {
  auto self = common::executable_path();
  return self ? self->parent_path() : std::filesystem::path();
}

// Whether the process held by `pidfd` is still the one that `pid` and
// `start_time` name: it runs, the kernel still gives it that pid, and /proc
// gives that pid that start.
bool still_holds(const UniqueFd& pidfd, pid_t pid, unsigned long long start_time) {
  if (common::has_ended(pidfd) || pid_of(pidfd) != pid) return false;
  const auto stat = common::proc::read_stat(pid);
  return stat && stat->start_time == start_time && !common::proc::has_ended(stat->state);
}

// A process with its whole tree. Its identity is held from here to the end:
// it is stopped through its pidfd (which can reach no other process), found
// still to be the one its pid names, and only then is the tree kill run on
// the number (a stopped process cannot end and free its pid by itself); then
// it is ended through the pidfd itself, whatever became of the tree kill.
void end_tree(const UniqueFd& pidfd, pid_t pid, unsigned long long start_time) {
  if (common::has_ended(pidfd)) return;
  if (common::signal_pidfd(pidfd, SIGSTOP) && still_holds(pidfd, pid, start_time)) {
    auto killer = common::TaskkillRun::start(own_directory(), static_cast<std::uint32_t>(pid), start_time);
    if (!killer) {
      say("tree kill of pid " + std::to_string(pid) + ": " + killer.error().describe());
    } else if (auto ended = killer->finish_by(Clock::now() + tree_kill_limit); !ended) {
      say("tree kill of pid " + std::to_string(pid) + ": " + ended.error().describe());
    }
  }
  (void)common::signal_pidfd(pidfd, SIGKILL);
  // Gone before the next look, so that it is not taken for one more.
  pollfd ended{pidfd.get(), POLLIN, 0};
  while (::poll(&ended, 1, 200) < 0 && errno == EINTR) {
  }
}

// The run's group: by its id while its leader still runs (the id is then
// its own), else each member that /proc shows, started no earlier than it.
void end_run(const Run& run) {
  if (!common::has_ended(run.pidfd)) {
    ::kill(-run.group, SIGKILL);
    return;
  }
  for (const common::proc::ProcStat& process : common::proc::all_processes()) {
    if (process.pgrp == run.group && process.start_time >= run.start_time) ::kill(process.pid, SIGKILL);
  }
}

std::string home_named_by(pid_t pid) {
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string var; std::getline(environ, var, '\0');) {
    if (var.starts_with("KYR_HOME=")) return var.substr(9);
  }
  return {};
}

// As files while both exist (a home told but never made exists as a name only).
bool same_home(const std::string& named, const std::string& home) {
  return !named.empty() && common::same_path(named, home);
}

// What a daemon left that is still about, found afresh on every look: a
// process of a known daemon's session or group (started no earlier than the
// daemon, so not a later holder of its pid), or one whose KYR_HOME names a
// known home (a daemon that was started before the run could tell of it,
// and whatever it started). Each is held by a pidfd opened before it is
// judged, so that the judgement is of the process it holds.
struct Found {
  UniqueFd pidfd;
  pid_t pid;
  unsigned long long start_time;
};

bool left_by_a_daemon(const Known& known, const common::proc::ProcStat& process) {
  for (const Daemon& daemon : known.daemons) {
    // Only while the daemon still runs is its pid, and so the session or
    // group it leads, its own.
    if ((process.session == daemon.pid || process.pgrp == daemon.pid) && process.start_time >= daemon.start_time &&
        !common::has_ended(daemon.pidfd)) {
      return true;
    }
  }
  const std::string named = home_named_by(process.pid);
  for (const std::string& home : known.homes) {
    if (same_home(named, home)) return true;
  }
  return false;
}

std::vector<Found> still_about(const Known& known) {
  std::vector<Found> found;
  const pid_t self = ::getpid();
  for (const common::proc::ProcStat& process : common::proc::all_processes()) {
    if (process.pid == self || (process.flags & common::proc::kernel_thread_flag) != 0 ||
        common::proc::has_ended(process.state)) {
      continue;
    }
    auto pidfd = common::open_pidfd(process.pid);
    if (!pidfd) continue;  // gone meanwhile
    const auto now = common::proc::read_stat(process.pid);
    if (!now || now->start_time != process.start_time || !left_by_a_daemon(known, *now)) continue;
    if (!still_holds(*pidfd, process.pid, process.start_time)) continue;
    found.push_back(Found{std::move(*pidfd), process.pid, process.start_time});
  }
  return found;
}

void end_everything(Known& known) {
  for (const auto& [group, run] : known.runs) end_run(run);
  // The daemons' sessions and groups while they still lead them, held
  // still, so that nothing of them forks on while the trees go.
  const std::vector<Found> first = still_about(known);
  for (const Found& process : first) (void)common::signal_pidfd(process.pidfd, SIGSTOP);
  for (const Daemon& daemon : known.daemons) end_tree(daemon.pidfd, daemon.pid, daemon.start_time);
  for (const Found& process : first) end_tree(process.pidfd, process.pid, process.start_time);
  // Again and again until a look finds nothing: what a tree kill missed (a
  // helper that left the tree), and what its end handed on.
  const auto deadline = Clock::now() + ending_limit;
  for (;;) {
    std::vector<Found> found = still_about(known);
    if (found.empty()) break;
    if (Clock::now() >= deadline) {
      say(std::to_string(found.size()) + " processes of the run's daemons still come back; left running");
      break;
    }
    for (const Found& process : found) end_tree(process.pidfd, process.pid, process.start_time);
  }
  // Homes last, so that no daemon writes into one being removed.
  for (const Daemon& daemon : known.daemons) {
    pollfd fd{daemon.pidfd.get(), POLLIN, 0};
    while (::poll(&fd, 1, 1000) < 0 && errno == EINTR) {
    }
  }
  for (const std::string& home : known.homes) {
    if (auto removed = common::remove_tree_within(home, removal_limit); !removed) {
      say("remove " + home + ": " + removed.error().describe());
    }
  }
}

void take(Known& known, Message message) {
  switch (message.kind) {
    case protocol::daemon: {
      if (!message.attached) break;
      const pid_t pid = pid_of(message.attached);
      const auto stat = pid > 0 ? common::proc::read_stat(pid) : std::nullopt;
      // One that has ended already is let go; one whose start cannot be read
      // is still ended through its pidfd, but no number is trusted for it.
      known.daemons.push_back(Daemon{std::move(message.attached), pid, stat ? stat->start_time : ~0ull});
      break;
    }
    case protocol::run: {
      if (!message.attached) break;
      const pid_t group = static_cast<pid_t>(std::strtol(message.text.c_str(), nullptr, 10));
      const auto stat = common::proc::read_stat(group);
      known.runs[group] = Run{std::move(message.attached), group, stat ? stat->start_time : 0};
      break;
    }
    case protocol::run_done:
      known.runs.erase(static_cast<pid_t>(std::strtol(message.text.c_str(), nullptr, 10)));
      break;
    case protocol::home:
      known.homes.insert(message.text);
      break;
    case protocol::home_gone:
      known.homes.erase(message.text);
      break;
    default:
      break;
  }
}

}  // namespace

int main() {
  // Out of the run's tree: the parent that the run started ends at once, and
  // the run reaps it; out of its group and session: a session of our own.
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("brain_split_guardian: fork");
    return 1;
  }
  if (child > 0) return 0;
  ::setsid();
  // A terminal's or the run's group's signals no longer reach us; these
  // would only come from someone who means us.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);

  Known known;
  while (std::optional<Message> message = receive(STDIN_FILENO)) {
    if (message->kind == protocol::dismissed) return 0;
    take(known, std::move(*message));
  }
  end_everything(known);
  return 0;
}
