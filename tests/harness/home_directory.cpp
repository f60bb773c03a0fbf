// The home directory of a daemon instance; making it is the platform's part
// (home_directory_system.hpp), listing it for an interrupt and removing it are not.

#include "harness/home_directory.hpp"

#include <utility>

#include "harness/cleanup/cleanup.hpp"
#include "harness/home_directory_system.hpp"

namespace harness {

std::expected<HomeDirectory, Error> HomeDirectory::create() {
  auto path = cleanup::create_listed_home(detail::make_unique_directory);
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
