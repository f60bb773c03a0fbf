#pragma once

// Owns one system resource held as a value (a descriptor, a HANDLE) and
// releases it once, through the rules of `Traits`:
//   using Value = ...;                      what is held
//   static constexpr Value none;            what an empty owner holds
//   static bool empty(Value) noexcept;      whether a value names nothing
//   static void close(Value) noexcept;      releases a value that names something

#include <utility>

namespace common {

template <class Traits>
class Owned {
 public:
  using Value = typename Traits::Value;
  static constexpr Value none = Traits::none;

  Owned() = default;
  explicit Owned(Value value) noexcept : value_(value) {}
  Owned(Owned&& other) noexcept : value_(std::exchange(other.value_, none)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value_, none));
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  Value get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return !Traits::empty(value_); }
  Value release() noexcept { return std::exchange(value_, none); }
  void reset(Value value = none) noexcept {
    if (!Traits::empty(value_)) Traits::close(value_);
    value_ = value;
  }

 private:
  Value value_ = none;
};

}  // namespace common
