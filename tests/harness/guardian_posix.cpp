// The run's side of the guardian on Linux: the guardian is started with its
// end of a SOCK_SEQPACKET socket pair as stdin; the run keeps the other end,
// close-on-exec, so that no child of the run holds it and the guardian sees
// it close exactly when the run ends.

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "harness/guardian.hpp"
#include "harness/guardian_protocol.hpp"

extern char** environ;

namespace harness::guardian {

namespace {

struct Channel {
  std::mutex mutex;
  common::UniqueFd end;  // guarded by mutex
  bool tried = false;    // guarded by mutex
};

// Never destroyed: case threads may still use it while the process ends.
Channel& channel() {
  static Channel* const instance = new Channel;
  return *instance;
}

// A failed send (the guardian has died) is no failure of the run.
void send(char kind, std::string_view text, int attached = -1) {
  Channel& c = channel();
  std::lock_guard lock(c.mutex);
  if (!c.end) return;
  std::string packet(1, kind);
  packet += text;
  iovec data{packet.data(), packet.size()};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  if (attached >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c_header = CMSG_FIRSTHDR(&header);
    c_header->cmsg_level = SOL_SOCKET;
    c_header->cmsg_type = SCM_RIGHTS;
    c_header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c_header), &attached, sizeof attached);
  }
  while (::sendmsg(c.end.get(), &header, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

std::expected<void, common::Error> spawn_guardian(int guardian_end) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::unexpected(common::Error::last_os_error("readlink /proc/self/exe"));
  std::string program(self, static_cast<std::size_t>(n));
  program = program.substr(0, program.rfind('/') + 1) + protocol::program_name;

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, guardian_end, STDIN_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  // A session of its own from the first instruction: a signal to the run's
  // group can never reach it.
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::unexpected(common::Error::from_os(rc, "posix_spawn " + program));
  // It forks the guardian proper and ends at once, leaving the run's tree.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(common::Error{0, program, "it could not start the guardian proper (see its message above)"});
  }
  return {};
}

}  // namespace

bool start() {
  Channel& c = channel();
  std::lock_guard lock(c.mutex);
  if (c.tried) return static_cast<bool>(c.end);
  c.tried = true;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    std::cerr << "warning: no guardian for this run: " << common::Error::last_os_error("socketpair").describe() << "\n";
    return false;
  }
  common::UniqueFd ours(ends[0]);
  const common::UniqueFd theirs(ends[1]);
  if (auto started = spawn_guardian(theirs.get()); !started) {
    std::cerr << "warning: no guardian for this run (a run ended by kill -KILL leaves its daemons): "
              << started.error().describe() << "\n";
    return false;
  }
  c.end = std::move(ours);
  return true;
}

void watch_daemon(const StartedProcess& daemon) { send(protocol::daemon, "", static_cast<int>(daemon.handle())); }

void watch_home(const std::filesystem::path& home) { send(protocol::home, home.string()); }

void forget_home(const std::filesystem::path& home) { send(protocol::home_gone, home.string()); }

void watch_run(const ChildGroup& run) {
  send(protocol::run, std::to_string(run.pid()), static_cast<int>(run.handle()));
}

void forget_run(const ChildGroup& run) { send(protocol::run_done, std::to_string(run.pid())); }

void dismiss() {
  send(protocol::dismissed, "");
  Channel& c = channel();
  std::lock_guard lock(c.mutex);
  c.end.reset();
}

}  // namespace harness::guardian
