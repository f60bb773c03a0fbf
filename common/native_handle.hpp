#pragma once

// An open object of the system, owned, in a form portable code can hold
// without knowing the platform: a descriptor on POSIX, a HANDLE on Windows,
// kept as an integer. -1 is neither a descriptor nor a handle that an open or
// a creation gives back (as a HANDLE it is INVALID_HANDLE_VALUE), so it means
// "none" on both; Windows code that gets a null handle stores none.

#include <cstdint>

#include "common/owned.hpp"

namespace common {

// The platform's close.
void close_native_handle(std::intptr_t native) noexcept;

struct NativeHandleTraits {
  using Value = std::intptr_t;
  static constexpr std::intptr_t none = -1;
  static bool empty(std::intptr_t native) noexcept { return native == none; }
  static void close(std::intptr_t native) noexcept { close_native_handle(native); }
};

using NativeHandle = Owned<NativeHandleTraits>;

}  // namespace common
