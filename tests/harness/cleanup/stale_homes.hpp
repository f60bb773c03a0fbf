#pragma once

// Homes that an ended run left behind. Where the guardian cannot outlive its
// run (a Windows CI step's job forbids breakaway and ends the guardian with
// the run; `kill -KILL -1` of the run's process group on Linux), nothing
// removes a killed run's homes. So each home carries in its name a mark of
// the run that made it, its pid and start time, and the first home of every
// run is preceded by a look for homes of this user whose run has ended:
// those are removed, and said so.
//
// A home is removed only when its run is proved ended: its pid names no
// process, or one started at another time. A run that still lives, one that
// cannot be looked at (another user's pid, another pid namespace), a name
// without a mark, anything not a directory of this user's, is left alone.
// The removal never follows a link (common::remove_tree).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "harness/pid.hpp"

namespace harness::cleanup {

using common::Error;

// Every home's name begins so; the mark and a unique part follow.
inline constexpr std::string_view home_prefix = "brain_split-";

// The run a home's name marks: "<space>-<pid>-<start>" in hex digits of
// fixed widths (16, 8, 16), the space being
// where the pid means something (Linux: the pid namespace's inode; Windows:
// 0, one space for the machine), the start as the system keeps it (Linux:
// clock ticks since boot; Windows: the creation time in FILETIME units).
struct RunMark {
  std::uint64_t space = 0;
  Pid pid = 0;
  std::uint64_t start = 0;
  friend bool operator==(const RunMark&, const RunMark&) = default;
};

// This run's mark, as it goes into its homes' names.
std::expected<std::string, Error> run_mark();

// The mark in a home's name (prefix, mark, "-", unique part); nothing for a
// name made another way.
std::optional<RunMark> mark_in(std::string_view name);

// Removes the homes in `folder` left by ended runs, once per process (later
// calls do nothing). Each one removed, and each one that could not be, is
// said on standard error. Never fails the run.
void remove_stale_homes(const std::filesystem::path& folder);

}  // namespace harness::cleanup
