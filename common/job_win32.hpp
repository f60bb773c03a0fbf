#pragma once

// Windows only: job objects.

#include <expected>

#include "common/error.hpp"
#include "common/unique_handle.hpp"

namespace common {

// A new job that ends everything it holds once its last handle closes,
// however the holder ends.
std::expected<UniqueHandle, Error> kill_on_close_job();

}  // namespace common
