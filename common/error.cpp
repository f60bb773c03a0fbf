/*
 * Builds errors from OS codes and formats them: code 2 with context "open x" and text "No such
 * file" gives "open x: No such file (os error 2)".
 */
#include "common/error.hpp"

#include <utility>

namespace common {

std::string Error::describe() const {
  std::string out = context.empty() ? text : context + ": " + text;
  if (code != 0) out += " (os error " + std::to_string(code) + ")";
  return out;
}

Error Error::from_os(int code, std::string context) {
  return Error{code, std::move(context), os_error_text(code)};
}

Error Error::last_os_error(const char* context) {
  const int code = last_os_code();
  return from_os(code, context);
}

}  // namespace common
