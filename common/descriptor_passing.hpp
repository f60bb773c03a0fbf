#pragma once

// POSIX only: descriptors handed to another process over a Unix socket
// (SCM_RIGHTS), at most one a message. The receiver gets its own descriptor
// of the same open file, close-on-exec.

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace common {

// Sends `bytes` (at least one) on `socket` with a copy of `fd` attached, or
// none when `fd` is -1; `flags` go to sendmsg beside MSG_NOSIGNAL (e.g.
// MSG_DONTWAIT). Interrupted sends are retried; a peer that has gone is an
// error (EPIPE), not a signal. The error's code is sendmsg's.
std::expected<void, Error> send_with_descriptor(int socket, std::string_view bytes, int fd, int flags = 0);

struct ReceivedMessage {
  std::size_t size = 0;  // bytes in the buffer; 0 when the peer has closed its end
  UniqueFd descriptor;   // the one attached, if any
  bool descriptor_dropped = false;  // one came but did not fit (no descriptor left here)
};

// The next message on `socket`, into `buffer`. Interrupted receives are retried.
std::expected<ReceivedMessage, Error> receive_with_descriptor(int socket, std::span<char> buffer);

// One descriptor with a one-byte message.
std::expected<void, Error> send_descriptor(int socket, int fd);

// The descriptor of the next one-byte message on `socket`. An empty UniqueFd
// when the peer has closed its end; an error when the call fails or when a
// message came without a descriptor, or with its descriptor dropped (EMFILE).
std::expected<UniqueFd, Error> receive_descriptor(int socket);

}  // namespace common
