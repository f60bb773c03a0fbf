#pragma once

// POSIX only: the pipes that carry a child's standard output and error back
// to the process layer (process_posix.cpp).

#include <expected>
#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace harness {

struct Pipe {
  common::UniqueFd read_end;
  common::UniqueFd write_end;
};

// Both ends close-on-exec: a child gets the write end only through dup2.
std::expected<Pipe, common::Error> make_pipe();

// Reads both pipes to their ends at the same time, so that a child filling one
// while we would wait on the other cannot stall.
std::expected<void, common::Error> drain_pipes(int out_fd, int err_fd, std::string& out, std::string& err);

}  // namespace harness
