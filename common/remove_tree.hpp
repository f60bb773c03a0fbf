#pragma once

// Removing a directory tree the way a careful `rm -rf` does: a link met
// anywhere inside, or at the top, is removed as the link itself and never
// entered, even one swapped in while the removal runs. What a daemon (or
// anything else of the user's) plants in a directory we made can therefore
// never make us delete something outside it.
//
// Linux descends with openat(O_NOFOLLOW | O_DIRECTORY) and unlinkat; Windows
// opens each entry with FILE_FLAG_OPEN_REPARSE_POINT, checks that it was
// reached through its directory as the system names it (so a directory moved
// away meanwhile, with a link in its place, is never entered), deletes a
// junction or symbolic link as the link, and deletes names with POSIX
// semantics where the system has them, so that a file a scanner holds open
// keeps neither its name nor its directory.

#include <chrono>
#include <expected>
#include <filesystem>

#include "common/error.hpp"

namespace common {

// Removes `path` with everything under it. A missing path is no error. Goes
// on past what it cannot remove and reports the first failure.
std::expected<void, Error> remove_tree(const std::filesystem::path& path);

// remove_tree, tried again every `pause` until it succeeds or `limit` has
// passed: something may still write into the tree (a daemon on its way out),
// or a file may stay busy a moment while a killed process is torn down. The
// last failure when it never succeeded.
std::expected<void, Error> remove_tree_within(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                              std::chrono::milliseconds pause = std::chrono::milliseconds(20));

}  // namespace common
