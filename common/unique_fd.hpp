#pragma once

#include <unistd.h>

#include "common/owned.hpp"

namespace common {

struct FdTraits {
  using Value = int;
  static constexpr int none = -1;
  static bool empty(int fd) noexcept { return fd < 0; }
  static void close(int fd) noexcept { ::close(fd); }
};

// Owns one POSIX file descriptor; closes it once.
using UniqueFd = Owned<FdTraits>;

}  // namespace common
