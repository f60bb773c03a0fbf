#pragma once

// What `kyr daemon status` prints and returns for each outcome, and what it
// makes of the broker's reply, the same on every platform; the platform files
// only find the broker, ask it and read what it says.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kyr {

// The whole status command ends within this, whatever the broker does.
inline constexpr auto status_deadline = std::chrono::seconds(1);
// A reply longer than this is not a reply of ours.
inline constexpr std::size_t reply_limit = 64 * 1024;

// What is left until `deadline` in whole milliseconds, rounded up; 0 once it has passed.
int milliseconds_until(std::chrono::steady_clock::time_point deadline);

// Prints `line` on stdout and gives `code`; exit_failure, said on stderr,
// when stdout cannot take it: an answer nobody got is no answer.
int answer(std::string_view line, int code);
// Our own call failed, not the broker: said on stderr; exit_failure.
int failure(const common::Error& error);
int not_running();
int unresponsive();
// Unknown, rather than not running: something is there that we cannot use.
int unresponsive_because(const std::string& reason);

// The broker's reply as it comes in.
class Reply {
 public:
  // Adds what came; false once the reply is longer than any of ours, which
  // is then answered with too_long().
  bool add(std::string_view piece);
  static int too_long();
  // The broker has closed its end: prints the reply when it is one of ours.
  int finish() const;

 private:
  std::string text_;
};

}  // namespace kyr
