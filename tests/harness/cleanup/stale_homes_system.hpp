#pragma once

// The OS half of the stale homes (stale_homes.hpp), chosen by CMake:
// stale_homes_posix.cpp and stale_homes_win32.cpp.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/cleanup/stale_homes.hpp"

namespace harness::cleanup::detail {

// This process's mark.
std::expected<RunMark, Error> own_mark();

enum class RunState { lives, ended, unknown };

// Whether the run a mark names is still running, proved ended, or unknown.
RunState state_of(const RunMark& mark);

// Whether `path` is a directory of this process's user, itself and not a link.
bool is_own_directory(const std::filesystem::path& path);

// Writes the text to the process's own standard error, whatever the
// runner captures; a failed write is let go.
void write_to_standard_error(const std::string& text);

}  // namespace harness::cleanup::detail
