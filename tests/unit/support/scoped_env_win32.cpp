#include <windows.h>

#include "common/text.hpp"
#include "support/scoped_env.hpp"

namespace test_support {

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wide_name = common::widen(name);
  // The size with the terminator; 0 for a variable that is not set, and for
  // an empty one, which alone leaves the last error as it was.
  ::SetLastError(ERROR_SUCCESS);
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  value.resize(length < size ? length : 0);
  return common::narrow(value);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableW(common::widen(name).c_str(), value ? common::widen(*value).c_str() : nullptr);
}

}  // namespace test_support
