#pragma once

// The OS half of HomeDirectory::create() (home_directory.hpp), chosen by
// CMake: home_directory_posix.cpp and home_directory_win32.cpp.

#include <expected>
#include <filesystem>

#include "harness/cleanup/cleanup.hpp"
#include "harness/process/command.hpp"

namespace harness::detail {

// A new, empty directory with a name nobody else holds, in the system's
// directory for temporary files, named brain_split-<something unique>. Each
// name is told to `watch` before its directory is made, and untold if it then
// was not: nothing exists that the guardian has not heard of.
std::expected<std::filesystem::path, Error> make_unique_directory(const cleanup::NameWatch& watch);

}  // namespace harness::detail
