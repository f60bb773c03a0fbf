#pragma once

// ready_check FILE...: tells, for each file, whether it is a readiness
// file that names a pid, by exactly the rules brain_split reads it with.
// For whoever writes a daemon and wants to check the file it writes.

#include <ostream>
#include <span>
#include <string>

namespace ready_check {

inline constexpr int exit_all_name_a_pid = 0;
inline constexpr int exit_some_name_no_pid = 1;
inline constexpr int exit_usage = 2;

// Runs the tool on its arguments (UTF-8, without the program name): one line
// "FILE: pid N" or "FILE: no pid" per file on `out`, in argument order; with
// --help (or -h) among them, the usage on `out` instead. A first argument
// "--" makes every argument after it a file. Returns the process exit status.
// Each file is read in fixed memory whatever its size; one that keeps growing
// with valid content is read while it grows.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace ready_check
