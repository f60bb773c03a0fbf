#pragma once

#include <windows.h>

#include "common/owned.hpp"

namespace common {

struct HandleTraits {
  using Value = HANDLE;
  static constexpr HANDLE none = nullptr;
  static bool empty(HANDLE h) noexcept { return h == nullptr || h == INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) noexcept { CloseHandle(h); }
};

// Owns one Win32 HANDLE; closes it once. Both NULL and INVALID_HANDLE_VALUE mean empty.
using UniqueHandle = Owned<HandleTraits>;

}  // namespace common
