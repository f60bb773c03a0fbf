#pragma once

// What `kyr daemon status` prints and returns for each outcome, the same on
// every platform; the platform files only find the broker and ask it.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kyr {

// The whole status command ends within this, whatever the broker does.
inline constexpr auto status_deadline = std::chrono::seconds(1);
// A reply longer than this is not a reply of ours.
inline constexpr std::size_t reply_limit = 64 * 1024;

// Prints `line` on stdout and gives `code`.
int answer(std::string_view line, int code);
int not_running();
int unresponsive();
// Unknown, rather than not running: something is there that we cannot use.
int unresponsive_because(const std::string& reason);

}  // namespace kyr
