#pragma once

// POSIX only: the pipes that carry a child's standard output and error back
// to the process layer (process_posix.cpp), and the wait that reads them
// within the run's bounds.

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "harness/process.hpp"
#include "harness/run_bounds.hpp"

namespace harness {

struct Pipe {
  common::UniqueFd read_end;
  common::UniqueFd write_end;
};

// Both ends close-on-exec: a child gets the write end only through dup2.
std::expected<Pipe, common::Error> make_pipe();

// A child being run to completion: its pipes' read ends, and a pidfd of the
// child, which leads a process group of its own.
struct RunningChild {
  pid_t pid = 0;
  int pidfd = -1;
  int out_fd = -1;
  int err_fd = -1;
};

struct Drained {
  KeptText out;
  KeptText err;
  bool ended_at_limit = false;
  std::vector<std::string> holding_output;
};

// Reads both pipes at the same time, so that a child filling one while we
// would wait on the other cannot stall, until both are at their end and the
// child has ended; or, at the time limit, ends the child's process group and
// goes on; or, once the output's grace after the child's end runs out, names
// whoever still holds the pipes and stops. The child is left unreaped, so its
// pid (and its group's) stays ours until the caller reaps it.
std::expected<Drained, common::Error> drain_within(const RunningChild& child, const RunLimits& limits);

}  // namespace harness
