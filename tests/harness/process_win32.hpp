#pragma once

// Windows only: what the process layer (process_win32.cpp) shares with the
// files split from it: finding the program (program_search_win32.cpp), the
// child's environment block (environment_block_win32.cpp) and the pipes that
// capture its output (pipes_win32.cpp).

#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "harness/command.hpp"

namespace harness {

// The failed call, and what it was made on.
inline Error last_error(const char* call) { return Error::last_os_error(call); }
inline Error last_error(const char* call, const std::filesystem::path& subject) {
  return Error::last_os_error([&] { return std::string(call) + " " + common::path_to_utf8(subject); });
}
inline Error last_error(const char* call, DWORD pid) {
  return Error::last_os_error([&] { return std::string(call) + " " + std::to_string(pid); });
}

inline SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

// --- finding the program (program_search_win32.cpp) ---------------------------

std::filesystem::path long_path_form(const std::filesystem::path& path);
std::expected<std::filesystem::path, Error> resolve_program(const std::string& name);

// --- environment (environment_block_win32.cpp) ----------------------------------

int compare_names_ordinal_ignore_case(std::wstring_view a, std::wstring_view b);
std::expected<std::vector<WideEnvVar>, Error> current_environment();
std::vector<WideEnvVar> widened(const std::vector<EnvVar>& vars);
std::wstring environment_block(const std::vector<WideEnvVar>& vars);

// --- capture pipes (pipes_win32.cpp) ---------------------------------------------

// A pipe for one captured stream. Anonymous pipes cannot be read with
// overlapped I/O, so each is a named pipe with a name of its own: our read end
// overlapped and not inheritable, the child's write end synchronous, as a
// child expects its standard handles to be, and inheritable.
struct CapturePipe {
  common::UniqueHandle read_end;
  common::UniqueHandle write_end;
};

std::expected<CapturePipe, Error> make_capture_pipe();
std::expected<void, Error> drain(HANDLE out_pipe, HANDLE err_pipe, std::string& out, std::string& err);

}  // namespace harness
