#include <windows.h>
#include <shellapi.h>

#include <initializer_list>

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

namespace {

// A standard handle that names nothing this process can use: a value that is
// no handle of ours (a parent that passed its own handles without letting
// us inherit them), which a file opened later could get, and would then
// receive the console's text; or, under Wine, the stand-in for a closed
// descriptor, which is a handle of a file on which every call fails. A
// missing handle (none given) is not among them: writers skip it.
bool names_nothing_usable(DWORD which, HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(ERROR_SUCCESS);
  const DWORD type = ::GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != ERROR_SUCCESS) return true;
  // Nothing else is tried on a pipe: a read or write of no bytes is
  // something its other end may see.
  if (type != FILE_TYPE_DISK) return false;
  DWORD done = 0;
  char none = 0;
  const BOOL used = which == STD_INPUT_HANDLE ? ::ReadFile(handle, &none, 0, &done, nullptr)
                                              : ::WriteFile(handle, &none, 0, &done, nullptr);
  return !used && ::GetLastError() == ERROR_INVALID_HANDLE;
}

}  // namespace

// Handles have no fixed numbers, but a value that names nothing now may name
// a report file later: such a standard handle is put on the null device
// first. (A missing one stays missing; where the runner writes, that is the
// null device too: output_win32.cpp.)
std::expected<void, Error> open_missing_standard_streams() {
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (!names_nothing_usable(which, ::GetStdHandle(which))) continue;
    const DWORD access = which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE;
    // Not inheritable: the process layer hands children copies of its own.
    HANDLE null_device = ::CreateFileW(L"\\\\.\\NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (null_device == INVALID_HANDLE_VALUE) return std::unexpected(Error::last_os_error("CreateFileW \\\\.\\NUL"));
    ::SetStdHandle(which, null_device);  // owned by the process from now on, as a standard handle is
  }
  return {};
}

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

std::size_t terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 80;
  int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<std::size_t>(columns) : 80;
}

// Windows raises no signal for a broken pipe: the write fails with ERROR_NO_DATA.
void keep_running_on_broken_pipe() {}

}  // namespace runner::platform
