#pragma once

// POSIX only: one descriptor handed to another process over a Unix socket
// (SCM_RIGHTS), one message per descriptor. The receiver gets its own
// descriptor of the same open file, close-on-exec.

#include <expected>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace common {

// Sends a copy of `fd` with a one-byte message on `socket`. Interrupted
// sends are retried; a peer that has gone is an error (EPIPE), not a signal.
std::expected<void, Error> send_descriptor(int socket, int fd);

// The descriptor of the next message on `socket`. An empty UniqueFd when the
// peer has closed its end; an error when the call fails or when a message
// came without a descriptor, or with its descriptor dropped (EMFILE at the
// receiver shows as a truncated message).
std::expected<UniqueFd, Error> receive_descriptor(int socket);

}  // namespace common
