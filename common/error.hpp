#pragma once

#include <string>

namespace common {

// An operation's failure: the OS code and the OS's own text, plus what we were
// doing when it happened (which call, on what).
struct Error {
  int code = 0;         // errno on POSIX, GetLastError() on Windows; 0 when not from the OS
  std::string context;  // e.g. "posix_spawn /usr/bin/kyr"
  std::string text;     // strerror / FormatMessageW text

  // "<context>: <text> (os error <code>)"; the code part is left out when 0.
  std::string describe() const;

  // Error from an OS code, its text looked up by the platform.
  static Error from_os(int code, std::string context);
  // Error from errno (POSIX) or GetLastError() (Windows), read at the call.
  static Error last_os_error(std::string context);
};

// Text of an OS error code: strerror_r on POSIX, FormatMessageW on Windows.
std::string os_error_text(int code);

}  // namespace common
