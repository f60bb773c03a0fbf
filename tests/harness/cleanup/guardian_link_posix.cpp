// The run's link to its guardian on Linux: the guardian is started with its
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
#include <string>
#include <string_view>

#include "common/descriptor_passing.hpp"
#include "common/environment.hpp"
#include "common/error.hpp"
#include "common/spawn_posix.hpp"
#include "common/unique_fd.hpp"
#include "harness/cleanup/guardian_link_system.hpp"
#include "harness/cleanup/guardian_protocol.hpp"

extern char** environ;

namespace harness::guardian::link {

const std::string_view unguarded = "a run ended by kill -KILL leaves its daemons";

namespace {

std::expected<void, common::Error> spawn_guardian(int guardian_end) {
  auto self = common::executable_path();
  if (!self) return std::unexpected(self.error());
  std::string program = (self->parent_path() / protocol::program_name).string();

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
  const int rc = common::spawn_retrying_interrupts(&pid, program.c_str(), &actions, &attributes, argv, environ);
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

std::expected<OwnedEnd, Failure> start() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return std::unexpected(Failure{common::Error::last_os_error("socketpair"), false});
  }
  OwnedEnd ours(ends[0]);
  const common::UniqueFd theirs(ends[1]);
  if (auto started = spawn_guardian(theirs.get()); !started) return std::unexpected(Failure{started.error()});
  return ours;
}

// One packet: the kind byte, then the text; a copy of the subject's pidfd
// rides along, so that the packet may wait after the subject is released.
std::expected<Outgoing, common::Error> form(char kind, std::string_view text, const Subject* subject, bool to_wait) {
  Outgoing message;
  message.kind = kind;
  message.bytes.assign(1, kind);
  message.bytes += text;
  if (subject != nullptr && subject->handle >= 0 && !to_wait) {
    message.borrowed = subject->handle;
    message.pid = subject->pid;
  } else if (subject != nullptr && subject->handle >= 0) {
    const int copy = ::fcntl(static_cast<int>(subject->handle), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      return std::unexpected(common::Error::last_os_error([&] { return "copy the pidfd of " + std::to_string(subject->pid); }));
    }
    message.attached = OwnedEnd(copy);
    message.pid = subject->pid;
  }
  return message;
}

SendResult send(const OwnedEnd& end, const Outgoing& message) {
  const int attached = message.attached ? static_cast<int>(message.attached.get())
                       : message.borrowed >= 0 ? static_cast<int>(message.borrowed)
                                               : -1;
  // MSG_DONTWAIT: a guardian that has stopped reading must never hold up the
  // run (this is called under the channel's lock, which an interrupt needs).
  auto sent = common::send_with_descriptor(static_cast<int>(end.get()), message.bytes, attached, MSG_DONTWAIT);
  if (sent) return {};
  const int code = sent.error().code;
  if (code == EAGAIN || code == EWOULDBLOCK || code == ENOBUFS) return {Delivery::full, {}};
  common::Error error = sent.error();
  error.context = "send to the guardian";
  return {Delivery::broken, error};
}

}  // namespace harness::guardian::link
