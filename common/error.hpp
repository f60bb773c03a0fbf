#pragma once

#include <concepts>
#include <string>
#include <utility>

namespace common {

// The code of the calling thread's last failed OS call: errno on POSIX,
// GetLastError() on Windows.
int last_os_code();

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

  // Error from the last failed OS call (last_os_code). The code is read before
  // any context text exists: building one allocates, and may convert text,
  // either of which can change the code. A context that needs building comes
  // as a callable, run after the read:
  //   Error::last_os_error("pipe2")
  //   Error::last_os_error([&] { return "open " + path; })
  static Error last_os_error(const char* context);
  template <std::invocable MakeContext>
  static Error last_os_error(MakeContext&& make_context) {
    const int code = last_os_code();
    return from_os(code, std::string(std::forward<MakeContext>(make_context)()));
  }
};

// Text of an OS error code: strerror_r on POSIX, FormatMessageW on Windows.
std::string os_error_text(int code);

}  // namespace common
