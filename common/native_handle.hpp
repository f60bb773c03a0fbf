#pragma once

// An open object of the system, owned, in a form portable code can hold
// without knowing the platform: a descriptor on POSIX, a HANDLE on Windows,
// kept as an integer. -1 is neither a descriptor nor a handle that an open or
// a creation gives back (as a HANDLE it is INVALID_HANDLE_VALUE), so it means
// "none" on both; Windows code that gets a null handle stores none.

#include <cstdint>
#include <utility>

namespace common {

// The platform's close.
void close_native_handle(std::intptr_t native) noexcept;

class NativeHandle {
 public:
  static constexpr std::intptr_t none = -1;

  NativeHandle() = default;
  explicit NativeHandle(std::intptr_t native) noexcept : native_(native) {}
  NativeHandle(NativeHandle&& other) noexcept : native_(std::exchange(other.native_, none)) {}
  NativeHandle& operator=(NativeHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.native_, none));
    return *this;
  }
  NativeHandle(const NativeHandle&) = delete;
  NativeHandle& operator=(const NativeHandle&) = delete;
  ~NativeHandle() { reset(); }

  std::intptr_t get() const noexcept { return native_; }
  explicit operator bool() const noexcept { return native_ != none; }
  std::intptr_t release() noexcept { return std::exchange(native_, none); }
  void reset(std::intptr_t native = none) noexcept {
    if (native_ != none) close_native_handle(native_);
    native_ = native;
  }

 private:
  std::intptr_t native_ = none;
};

}  // namespace common
