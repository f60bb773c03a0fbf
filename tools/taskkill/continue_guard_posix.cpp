// The continue guard: a child of taskkill that is handed a pidfd of every
// process before taskkill stops it, over a socket pair, and continues them all
// once its end of the socket reads as closed, which happens however taskkill
// ends. For a process already ended that is a no-op.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/descriptor_passing.hpp"
#include "tools/taskkill/posix.hpp"

namespace taskkill::posix {

namespace {

using common::UniqueFd;

// Below this many pidfds the guard does not look for ended ones.
constexpr std::size_t first_sweep = 64;

// Our caller reads taskkill's output to its end: the guard keeps no copy of it.
void leave_standard_streams() {
  int null;
  while ((null = ::open("/dev/null", O_RDWR | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  for (int stream = 0; stream < 3; ++stream) {
    if (null < 0 || ::dup2(null, stream) < 0) ::close(stream);
  }
  if (null > 2) ::close(null);
}

// Drops the pidfds of processes that have ended: taskkill ends what it
// stopped, so what is left is at most what it has stopped and not yet ended.
void sweep(std::vector<UniqueFd>& entrusted) {
  std::erase_if(entrusted, [](const UniqueFd& pidfd) {
    auto ended = posix::has_ended(pidfd);
    return ended && *ended;
  });
}

// The guard's side: collects pidfds from `socket` until taskkill's end
// closes it, then continues every process they name.
[[noreturn]] void guard(int socket) {
  leave_standard_streams();
  std::vector<UniqueFd> entrusted;
  std::size_t next_sweep = first_sweep;
  for (;;) {
    auto pidfd = common::receive_descriptor(socket);
    // A descriptor dropped for lack of room: make room, and the next may fit.
    if (!pidfd && pidfd.error().code == EMFILE) {
      sweep(entrusted);
      continue;
    }
    if (!pidfd || !*pidfd) break;
    entrusted.push_back(std::move(*pidfd));
    if (entrusted.size() >= next_sweep) {
      sweep(entrusted);
      next_sweep = std::max(first_sweep, 2 * entrusted.size());
    }
  }
  for (const UniqueFd& pidfd : entrusted) (void)send_signal(pidfd, SIGCONT);
  ::_exit(0);
}

}  // namespace

ContinueGuard::ContinueGuard() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  UniqueFd ours(ends[0]), theirs(ends[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ours.reset();
    guard(theirs.get());
  }
  if (pid < 0) return;
  pid_ = pid;
  socket_ = std::move(ours);
}

ContinueGuard::~ContinueGuard() {
  socket_.reset();
  while (pid_ > 0 && ::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void ContinueGuard::entrust(const UniqueFd& pidfd) {
  if (socket_) (void)common::send_descriptor(socket_.get(), pidfd.get());
}

}  // namespace taskkill::posix
