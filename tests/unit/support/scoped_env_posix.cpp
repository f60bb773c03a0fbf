/*
 * Reads and changes the process environment through the C library; a variable set to an empty
 * string counts as set, not as missing.
 */
#include <stdlib.h>

#include "support/scoped_env.hpp"

namespace test_support {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace test_support
