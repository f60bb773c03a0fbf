#pragma once

// Windows only: the Win32 calls that answer with UTF-16 text in a buffer of
// the caller's.

#include <windows.h>

#include <concepts>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace common {

// The text that `call(buffer, size)` writes, for every Win32 call that fills
// a buffer and answers with the length it needs when the buffer is too small
// (GetEnvironmentVariableW, GetFullPathNameW, GetSystemDirectoryW,
// GetFinalPathNameByHandleW, GetModuleFileNameW, GetTempPathW, ...). The call
// is made with a larger buffer until the text fits. `call` returns what the
// API does: the text's length without its terminator when it fits; otherwise
// the size needed, or, as GetModuleFileNameW does, the whole buffer's size
// for a text cut short; 0 on failure. `what` names the call in the error.
template <class Call>
  requires std::is_invocable_r_v<DWORD, Call&, wchar_t*, DWORD>
std::expected<std::wstring, Error> fill_wide_buffer(const char* what, Call&& call) {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    // 0 means failure, and also an empty text (an empty variable): only the
    // last error tells them apart.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = call(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 && GetLastError() != ERROR_SUCCESS) return std::unexpected(Error::last_os_error(what));
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    // The size needed; or, with a text cut short, no size at all. The text
    // may also have grown between two calls (a variable set meanwhile).
    buffer.resize(length > buffer.size() ? length : buffer.size() * 2);
  }
}

// The value of the environment variable `name` as UTF-16, as the system holds
// it (lone surrogates too); nullopt when it is not set.
std::optional<std::wstring> environment_variable(const wchar_t* name);

// The "\\?\" form of the path's full path ("\\?\C:\..." or
// "\\?\UNC\server\share\..."), which every file call takes whatever its
// length, whether or not the system lets plain paths past MAX_PATH. A path
// in that form, or a device path ("\\.\..."), is given back as it is.
std::expected<std::filesystem::path, Error> long_path(const std::filesystem::path& path);

}  // namespace common
