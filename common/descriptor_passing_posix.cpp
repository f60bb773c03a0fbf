#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/descriptor_passing.hpp"

namespace common {

namespace {

// A one-byte message with room for one descriptor.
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

}  // namespace

std::expected<void, Error> send_descriptor(int socket, int fd) {
  DescriptorMessage message;
  cmsghdr* header = CMSG_FIRSTHDR(&message.header);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  for (;;) {
    if (::sendmsg(socket, &message.header, MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return std::unexpected(Error::last_os_error("sendmsg"));
  }
}

std::expected<UniqueFd, Error> receive_descriptor(int socket) {
  DescriptorMessage message;
  ssize_t n;
  while ((n = ::recvmsg(socket, &message.header, MSG_CMSG_CLOEXEC)) < 0) {
    if (errno != EINTR) return std::unexpected(Error::last_os_error("recvmsg"));
  }
  if (n == 0) return UniqueFd();
  // Whatever arrived is ours to close, even in a message we refuse.
  UniqueFd received;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message.header); header != nullptr;
       header = CMSG_NXTHDR(&message.header, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    if (header->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    received.reset(fd);
  }
  if ((message.header.msg_flags & MSG_CTRUNC) != 0) {
    return std::unexpected(Error::from_os(EMFILE, "recvmsg: the descriptor was dropped"));
  }
  if (!received) return std::unexpected(Error::from_os(EBADMSG, "recvmsg: a message without a descriptor"));
  return received;
}

}  // namespace common
