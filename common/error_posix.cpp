#include <cerrno>
#include <cstring>

#include "common/error.hpp"

namespace common {

int last_os_code() { return errno; }

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text;
}

}  // namespace common
