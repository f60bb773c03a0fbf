#pragma once

// The readiness file parser's record of open containers (readiness.cpp), kept
// on a bit stack of bounded depth rather than on the call stack, so that no
// file can make the parser recurse or grow without bound.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "harness/readiness/readiness.hpp"

namespace harness::readiness_parser {

// The open containers, one bit each (set: an object), at most
// max_ready_nesting deep. Shallow nesting stays in the object itself; deeper
// levels take memory as they come, never more than max_ready_nesting bits.
class NestingStack {
 public:
  NestingStack() = default;
  NestingStack(const NestingStack&) = delete;
  NestingStack& operator=(const NestingStack&) = delete;

  bool empty() const { return depth_ == 0; }
  bool top_is_object() const { return (words_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }
  void pop() { --depth_; }

  // False when the nesting limit is reached or no memory is left for it.
  bool push(bool object) {
    if (depth_ == capacity_ && !grow()) return false;
    std::uint64_t& word = words_[depth_ / 64];
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    word = object ? (word | bit) : (word & ~bit);
    ++depth_;
    return true;
  }

 private:
  static constexpr std::size_t inline_words = 4;
  static_assert(max_ready_nesting % (inline_words * 64) == 0);

  // Doubles the room. Without exceptions: a failed allocation ends the judgement.
  bool grow() {
    if (capacity_ == max_ready_nesting) return false;
    const std::size_t words = std::min(capacity_ * 2, max_ready_nesting) / 64;
    std::unique_ptr<std::uint64_t[]> larger(new (std::nothrow) std::uint64_t[words]());
    if (!larger) return false;
    std::copy_n(words_, capacity_ / 64, larger.get());
    heap_ = std::move(larger);
    words_ = heap_.get();
    capacity_ = words * 64;
    return true;
  }

  std::uint64_t inline_[inline_words] = {};
  std::uint64_t* words_ = inline_;
  std::unique_ptr<std::uint64_t[]> heap_;
  std::size_t capacity_ = inline_words * 64;
  std::size_t depth_ = 0;
};

}  // namespace harness::readiness_parser
