#include <cerrno>
#include <cstring>

#include "common/error.hpp"

namespace common {

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text;
}

Error Error::last_os_error(std::string context) {
  int code = errno;
  return from_os(code, std::move(context));
}

}  // namespace common
