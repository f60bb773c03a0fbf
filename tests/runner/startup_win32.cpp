#include <windows.h>
#include <shellapi.h>

#include "common/text.hpp"
#include "runner/startup.hpp"

namespace runner::platform {

using common::Error;

std::expected<std::vector<std::string>, Error> command_line_arguments() {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return std::unexpected(Error::last_os_error("CommandLineToArgvW"));
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(common::narrow(words[i]));
  ::LocalFree(words);
  return args;
}

// Handles have no fixed numbers that a file could take: a missing standard
// handle is the null device where the runner writes (see output_win32.cpp).
std::expected<void, Error> open_missing_standard_streams() { return {}; }

unsigned logical_processor_count() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

bool stdout_is_color_terminal() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  // Consoles before Windows 10 show escape sequences as text: no colour there.
  return ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// Windows raises no signal for a broken pipe: the write fails with ERROR_NO_DATA.
void keep_running_on_broken_pipe() {}

}  // namespace runner::platform
