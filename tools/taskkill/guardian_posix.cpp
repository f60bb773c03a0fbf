// The guardian: a child of taskkill that is handed a pidfd of every process
// before taskkill stops it, over a socket pair, and continues them all once
// its end of the socket reads as closed, which happens however taskkill ends.
// For a process already ended that is a no-op.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/pidfd.hpp"
#include "tools/taskkill/posix.hpp"

namespace taskkill::posix {

namespace {

using common::UniqueFd;

// A one-byte message with room for one descriptor (SCM_RIGHTS).
struct DescriptorMessage {
  char byte = 0;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  iovec data{&byte, 1};
  msghdr header{};

  DescriptorMessage() {
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  // It points into itself.
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// Our caller reads taskkill's output to its end: the guardian keeps no copy of it.
void leave_standard_streams() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = 0; stream < 3; ++stream) {
    if (null < 0 || ::dup2(null, stream) < 0) ::close(stream);
  }
}

// The guardian's side: collects pidfds from `socket` until taskkill's end
// closes it, then continues every process they name.
[[noreturn]] void guard(int socket) {
  leave_standard_streams();
  std::vector<UniqueFd> entrusted;
  for (;;) {
    DescriptorMessage message;
    const ssize_t n = ::recvmsg(socket, &message.header, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const cmsghdr* header = CMSG_FIRSTHDR(&message.header);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) continue;
    int pidfd;
    std::memcpy(&pidfd, CMSG_DATA(header), sizeof pidfd);
    entrusted.emplace_back(pidfd);
  }
  for (const UniqueFd& pidfd : entrusted) (void)common::signal_pidfd(pidfd, SIGCONT);
  ::_exit(0);
}

}  // namespace

Guardian::Guardian() {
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

Guardian::~Guardian() {
  socket_.reset();
  while (pid_ > 0 && ::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void Guardian::entrust(const UniqueFd& pidfd) {
  if (!socket_) return;
  DescriptorMessage message;
  cmsghdr* header = CMSG_FIRSTHDR(&message.header);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = pidfd.get();
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  while (::sendmsg(socket_.get(), &message.header, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace taskkill::posix
