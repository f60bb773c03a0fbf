#pragma once

// The home directory of one daemon instance, owned by its case.

#include <expected>
#include <filesystem>
#include <utility>

#include "common/error.hpp"

namespace harness {

using common::Error;

// A new, empty directory with a unique name in the system's temporary
// directory (TMPDIR honoured on POSIX; mode 0700). Removed with everything in
// it when the owner goes, every error ignored. On the clean-up list while it
// exists, so that an interrupt removes it too.
class HomeDirectory {
 public:
  static std::expected<HomeDirectory, Error> create();
  HomeDirectory(HomeDirectory&&) noexcept;
  HomeDirectory& operator=(HomeDirectory&&) noexcept;
  ~HomeDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit HomeDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace harness
