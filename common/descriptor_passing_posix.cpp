/*
 * Carries a descriptor beside the ordinary bytes of a Unix socket message, as SCM_RIGHTS control
 * data. The general pair does the sendmsg and recvmsg work; the one-descriptor pair sits on top of
 * it with a single filler byte and sorts what arrived into a closed peer, an error or a
 * descriptor. The calls share no state.
 */
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/descriptor_passing.hpp"

namespace common {

std::expected<void, Error> send_with_descriptor(int socket, std::string_view bytes, int fd, int flags) {
  iovec data{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  // With fd at -1 the zeroed header keeps its null control pointer, so only the bytes go out.
  if (fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* attached = CMSG_FIRSTHDR(&header);
    attached->cmsg_level = SOL_SOCKET;
    attached->cmsg_type = SCM_RIGHTS;
    attached->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(attached), &fd, sizeof fd);
  }
  for (;;) {
    if (::sendmsg(socket, &header, MSG_NOSIGNAL | flags) >= 0) return {};
    if (errno != EINTR) return std::unexpected(Error::last_os_error("sendmsg"));
  }
}

std::expected<ReceivedMessage, Error> receive_with_descriptor(int socket, std::span<char> buffer) {
  iovec data{buffer.data(), buffer.size()};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC)) < 0) {
    if (errno != EINTR) return std::unexpected(Error::last_os_error("recvmsg"));
  }
  ReceivedMessage message;
  message.size = static_cast<std::size_t>(n);
  // Whatever arrived is the caller's to close, even in a message it refuses.
  for (cmsghdr* attached = CMSG_FIRSTHDR(&header); attached != nullptr; attached = CMSG_NXTHDR(&header, attached)) {
    if (attached->cmsg_level != SOL_SOCKET || attached->cmsg_type != SCM_RIGHTS) continue;
    if (attached->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int fd;
    std::memcpy(&fd, CMSG_DATA(attached), sizeof fd);
    // reset closes a descriptor taken from an earlier control header, so the last one is kept.
    message.descriptor.reset(fd);
  }
  message.descriptor_dropped = (header.msg_flags & MSG_CTRUNC) != 0;
  return message;
}

std::expected<void, Error> send_descriptor(int socket, int fd) {
  // The length is explicit because a string_view built from "\0" alone would be empty, and the
  // receiver takes a size of 0 for a closed peer.
  return send_with_descriptor(socket, std::string_view("\0", 1), fd);
}

std::expected<UniqueFd, Error> receive_descriptor(int socket) {
  char byte = 0;
  auto message = receive_with_descriptor(socket, std::span<char>(&byte, 1));
  if (!message) return std::unexpected(message.error());
  if (message->size == 0) return UniqueFd();
  // Tested before the missing descriptor: a dropped one can leave the owner empty too, and would
  // then be reported as EBADMSG instead of EMFILE.
  if (message->descriptor_dropped) {
    return std::unexpected(Error::from_os(EMFILE, "recvmsg: the descriptor was dropped"));
  }
  if (!message->descriptor) return std::unexpected(Error::from_os(EBADMSG, "recvmsg: a message without a descriptor"));
  return std::move(message->descriptor);
}

}  // namespace common
