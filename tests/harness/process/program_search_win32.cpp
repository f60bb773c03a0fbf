// Finding the program to start on Windows: the directory of our own
// executable, the system directories, then PATH, as the process layer
// (process_win32.cpp) needs it for CreateProcessW's application name.

#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/environment.hpp"
#include "common/wide.hpp"
#include "harness/process/process_win32.hpp"

namespace harness {

// The form of a path that the file system takes at any length. Paths of
// MAX_PATH characters or more reach it only with the "\\?\" prefix, which
// turns off every rewriting: so the prefix goes before the full, normalised
// path ("..", "." and "/" resolved as CreateProcessW itself would). Shorter
// paths stay as they are, so that a child sees the usual form of its own name.
std::filesystem::path long_path_form(const std::filesystem::path& path) {
  const auto long_form = common::long_path(path);
  // "\\?\" and, for a UNC path, "UNC\" less the one "\" it replaces.
  const std::size_t prefix = long_form && long_form->native().starts_with(LR"(\\?\UNC\)") ? 6 : 4;
  if (!long_form || long_form->native().size() - prefix < MAX_PATH) return path;
  return *long_form;
}

std::expected<std::filesystem::path, Error> resolve_program(const std::string& name) {
  std::vector<std::filesystem::path> first_dirs;
  const auto self = common::executable_path();
  if (self) first_dirs.push_back(self->parent_path());
  if (auto dir = common::fill_wide_buffer("GetSystemDirectoryW",
                                          [](wchar_t* b, DWORD n) { return GetSystemDirectoryW(b, n); })) {
    first_dirs.emplace_back(std::move(*dir));
  }
  if (auto dir = common::fill_wide_buffer("GetWindowsDirectoryW",
                                          [](wchar_t* b, DWORD n) { return GetWindowsDirectoryW(b, n); })) {
    first_dirs.emplace_back(std::move(*dir));
  }
  // PATH stays UTF-16: a directory whose name holds a lone surrogate is still found.
  const std::wstring path_value = common::environment_variable(L"PATH").value_or(std::wstring());
  auto found = search_program(name, first_dirs, std::wstring_view(path_value), PathStyle::windows,
                              [](const std::filesystem::path& candidate) {
                                return GetFileAttributesW(long_path_form(candidate).c_str()) != INVALID_FILE_ATTRIBUTES;
                              });
  if (!found && !self) return std::unexpected(unsearched_own_folder(name, self.error()));
  return found;
}

}  // namespace harness
