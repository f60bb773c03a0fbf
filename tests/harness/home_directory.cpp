// The home directory of a daemon instance; making it is the platform's part
// (home_directory_system.hpp), listing it for an interrupt and removing it are not.

#include "harness/home_directory.hpp"

#include <utility>

#include "harness/cleanup/cleanup.hpp"
#include "harness/cleanup/stale_homes.hpp"
#include "harness/home_directory_system.hpp"

namespace harness {

std::expected<HomeDirectory, Error> HomeDirectory::create() {
  auto folder = detail::temp_folder();
  if (!folder) return std::unexpected(folder.error());
  cleanup::remove_stale_homes(*folder);
  auto path = cleanup::create_listed_home(
      [&](const cleanup::NameWatch& watch) { return detail::make_unique_directory(*folder, watch); });
  if (!path) return std::unexpected(path.error());
  return HomeDirectory(std::move(*path));
}

HomeDirectory::HomeDirectory(HomeDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}

// The directory this one held goes with `other`, which removes it in turn.
HomeDirectory& HomeDirectory::operator=(HomeDirectory&& other) noexcept {
  std::swap(path_, other.path_);
  return *this;
}

HomeDirectory::~HomeDirectory() {
  if (!path_.empty()) cleanup::remove_listed_home(path_);
}

}  // namespace harness
