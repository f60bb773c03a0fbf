#pragma once

// The portable core of starting a child: what a command is, and the pure
// functions that turn it into what the OS needs (program path, Windows command
// line, environment block). No OS calls here; each platform layer injects the
// pieces it needs (existence check, name comparison).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace harness {

using common::Error;

inline constexpr std::uint32_t create_no_window = 0x08000000;
inline constexpr std::uint32_t create_unicode_environment = 0x00000400;

// One child to start. Text is UTF-8 throughout.
struct Command {
  std::string program;                                        // as named: a path, or a bare name such as "taskkill"
  std::vector<std::string> args;                              // without the program
  std::vector<std::pair<std::string, std::string>> env_set;   // variables set for this child only
  std::uint32_t creation_flags = create_no_window;            // recorded on every platform; used on Windows
};

// An environment variable as NAME and VALUE, in the platform's own text: UTF-8
// on POSIX, UTF-16 on Windows, where the block is never converted (a lone
// surrogate is legal there and would not survive UTF-8).
template <class Char>
using BasicEnvVar = std::pair<std::basic_string<Char>, std::basic_string<Char>>;
using EnvVar = BasicEnvVar<char>;
using WideEnvVar = BasicEnvVar<wchar_t>;

// The conventions that differ between the platforms' program search.
enum class PathStyle { windows, posix };

// Program search. A name holding a directory separator is used as it stands
// (Windows: "\" or "/", and then it must end in ".exe" in any case, else it is
// searched like a bare name); a bare name gets ".exe" added on Windows when it
// holds no ".", and is looked for in `first_dirs` in order (the test
// executable's directory; on Windows then the system and Windows directories),
// then in each entry of `path_value` (";" with the quote rule on Windows, ":"
// on POSIX; empty entries skipped). The current directory is never searched.
// Not found is an error (ENOENT / ERROR_FILE_NOT_FOUND). Windows hands PATH
// over as it holds it, in UTF-16.
std::expected<std::filesystem::path, Error> search_program(
    std::string_view name, std::span<const std::filesystem::path> first_dirs,
    std::string_view path_value, PathStyle style,
    const std::function<bool(const std::filesystem::path&)>& exists);
std::expected<std::filesystem::path, Error> search_program(
    std::string_view name, std::span<const std::filesystem::path> first_dirs,
    std::wstring_view path_value, PathStyle style,
    const std::function<bool(const std::filesystem::path&)>& exists);

// A program not found where the folder of this program could not be read
// (the first place searched) failed for that reason, not for a missing
// file: the error of that read, named as the search's.
Error unsearched_own_folder(std::string_view name, const Error& reading_it);

// Splits a PATH value into its non-empty entries by the style's rules.
std::vector<std::string> split_path_list(std::string_view path_value, PathStyle style);
std::vector<std::wstring> split_path_list(std::wstring_view path_value, PathStyle style);

// The Windows command line: the program as named, in double quotes, then each
// argument after one space, quoted only when empty or holding a space or tab
// (with the backslash rule inside quotes).
std::string windows_command_line(std::string_view program, std::span<const std::string> args);

// Compares two variable names; negative, zero or positive. Production code on
// Windows injects CompareStringOrdinal(ignore case); portable code uses ASCII folding.
using NameCompare = std::function<int(std::string_view, std::string_view)>;
using WideNameCompare = std::function<int(std::wstring_view, std::wstring_view)>;
int compare_names_ascii_ignore_case(std::string_view a, std::string_view b);

// The child's environment: the parent's variables with `changes` applied (a
// change replaces an inherited variable whose name compares equal, and keeps
// its own spelling), sorted by name under the same comparison, one entry per name.
std::vector<EnvVar> merge_environment(std::span<const EnvVar> parent, std::span<const EnvVar> changes,
                                      const NameCompare& compare);
std::vector<WideEnvVar> merge_environment(std::span<const WideEnvVar> parent, std::span<const WideEnvVar> changes,
                                          const WideNameCompare& compare);

}  // namespace harness
