#include <windows.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace common {

int last_os_code() { return static_cast<int>(GetLastError()); }

std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0) return "unknown error";
  std::wstring text(buffer, length);
  LocalFree(buffer);
  // FormatMessage ends its text with ".\r\n"; the line end would break our one-line reports.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return narrow(text);
}

}  // namespace common
