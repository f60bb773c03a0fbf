#pragma once

// What the process layer's suites on real children share: process_test.cpp,
// the same on every platform, and each platform's own suite
// (process_posix_test.cpp, process_win32_test.cpp), which brings the
// platform's child.

#include <chrono>
#include <cstddef>
#include <string>

#include "harness/process/command.hpp"
#include "harness/process/process.hpp"

namespace harness {

// `size` bytes: `first` and the `period` - 1 characters after it, over and over.
inline std::string pattern(std::size_t size, char first, int period) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + static_cast<int>(i % period));
  return text;
}

inline RunLimits limited(std::chrono::milliseconds time_limit,
                         std::chrono::milliseconds grace = std::chrono::seconds(1)) {
  RunLimits limits;
  limits.time_limit = time_limit;
  limits.output_grace = grace;
  return limits;
}

// The platform's child that writes `out` on stdout and `err` on stderr, both
// of the size asked for, and exits with code 0. Stdout is pattern(size, 'a',
// 26) on every platform.
struct Flood {
  Command command;
  std::string out;
  std::string err;
};
Flood flooding_child(std::size_t size);

}  // namespace harness
