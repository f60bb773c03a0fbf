#pragma once

// The OS half of HomeDirectory::create() (home_directory.hpp), chosen by
// CMake: home_directory_posix.cpp and home_directory_win32.cpp.

#include <expected>
#include <filesystem>

#include "harness/cleanup/cleanup.hpp"
#include "harness/process/command.hpp"

namespace harness::detail {

// The system's directory for temporary files, as the system itself finds it
// (POSIX: TMPDIR, else /tmp; Windows: TMP, TEMP, USERPROFILE, and only then
// the system's call), made absolute. Found before the clean-up list's lock
// is taken: nothing that may block is asked under it.
std::expected<std::filesystem::path, Error> temp_folder();

// A new, empty directory in `folder` with a name nobody else holds, marked
// with this run (cleanup/stale_homes.hpp): brain_split-<mark>-<something
// unique>. Each name is told to `watch` before its directory is made, and
// untold if it then was not: nothing exists that the guardian has not heard of.
std::expected<std::filesystem::path, Error> make_unique_directory(const std::filesystem::path& folder,
                                                                   const cleanup::NameWatch& watch);

}  // namespace harness::detail
