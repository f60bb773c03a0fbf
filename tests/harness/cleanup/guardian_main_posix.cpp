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
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.hpp"
#include "common/pidfd.hpp"
#include "common/proc_posix.hpp"
#include "common/remove_tree.hpp"
#include "common/unique_fd.hpp"
#include "harness/cleanup/guardian_protocol.hpp"

namespace {

namespace protocol = harness::guardian::protocol;
using common::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Run {
  UniqueFd pidfd;
  pid_t group = 0;
  unsigned long long start_time = 0;
};

struct Known {
  std::vector<UniqueFd> daemons;
  std::map<pid_t, Run> runs;
  std::set<std::string> homes;
};

struct Message {
  char kind = 0;
  std::string text;
  UniqueFd attached;
};

// One packet; nothing at the end of the channel, or on its failure.
std::optional<Message> receive(int channel) {
  char buffer[8192];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  iovec data{buffer, sizeof buffer};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(channel, &header, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  Message message{buffer[0], std::string(buffer + 1, static_cast<std::size_t>(n - 1)), UniqueFd()};
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      message.attached.reset(fd);
    }
  }
  return message;
}

// The pid a pidfd names, from /proc/self/fdinfo.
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

// The daemon's whole tree, by the tree kill the run itself uses; then the
// daemon alone, through its pidfd, should the tree kill not have done it.
void end_daemon_tree(const UniqueFd& pidfd) {
  if (common::has_ended(pidfd)) return;
  const pid_t pid = pid_of(pidfd);
  if (pid > 0) {
    const std::string taskkill = (own_directory() / "taskkill").string();
    const std::string pid_text = std::to_string(pid);
    const pid_t killer = ::fork();
    if (killer == 0) {
      const char* argv[] = {"taskkill", "/PID", pid_text.c_str(), "/F", "/T", nullptr};
      ::execv(taskkill.c_str(), const_cast<char* const*>(argv));
      ::_exit(127);
    }
    if (killer > 0) {
      // taskkill ends within moments; one that does not is not waited for long.
      const auto deadline = Clock::now() + 2s;
      int status = 0;
      while (::waitpid(killer, &status, WNOHANG) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
      if (::waitpid(killer, &status, WNOHANG) == 0) {
        ::kill(killer, SIGKILL);
        ::waitpid(killer, &status, 0);
      }
    }
  }
  (void)common::signal_pidfd(pidfd, SIGKILL);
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

void end_everything(Known& known) {
  for (const auto& [group, run] : known.runs) end_run(run);
  for (const UniqueFd& daemon : known.daemons) end_daemon_tree(daemon);
  // Homes last, so that no daemon writes into one being removed; a file may
  // stay busy a moment while a killed process is torn down.
  const auto deadline = Clock::now() + 1s;
  for (const UniqueFd& daemon : known.daemons) {
    pollfd fd{daemon.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    (void)::poll(&fd, 1, static_cast<int>(std::max<long long>(left, 0)));
  }
  for (const std::string& home : known.homes) {
    while (!common::remove_tree(home) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  }
}

void take(Known& known, Message message) {
  switch (message.kind) {
    case protocol::daemon:
      if (message.attached) known.daemons.push_back(std::move(message.attached));
      break;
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
