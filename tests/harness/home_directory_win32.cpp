// The home directory of a daemon instance on Windows.

#include <windows.h>

#include <charconv>
#include <functional>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#include "common/text.hpp"
#include "common/wide.hpp"
#include "harness/cleanup/stale_homes.hpp"
#include "harness/home_directory_system.hpp"
#include "harness/temp_folder_win32.hpp"

namespace harness::detail {

namespace {

// The system's own answer, for when no variable gives one. GetTempPath2W
// (newer systems; absent from Wine 8) gives SYSTEM processes a folder of
// their own, C:\Windows\SystemTemp; it is looked up at run time so that the
// program still starts where it is missing.
std::expected<std::wstring, Error> system_temp_folder() {
  using GetTempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);
  GetTempPathFunction get_temp_path = GetTempPathW;
  if (const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll")) {
    if (const FARPROC found = GetProcAddress(kernel32, "GetTempPath2W")) {
      get_temp_path = reinterpret_cast<GetTempPathFunction>(reinterpret_cast<void (*)()>(found));
    }
  }
  return common::fill_wide_buffer("GetTempPathW",
                                  [&](wchar_t* buffer, DWORD size) { return get_temp_path(size, buffer); });
}

}  // namespace

std::expected<std::wstring, Error> temp_folder_from(
    const std::function<std::expected<std::wstring, Error>()>& system_folder) {
  for (const wchar_t* variable : {L"TMP", L"TEMP", L"USERPROFILE"}) {
    const std::optional<std::wstring> value = common::environment_variable(variable);
    if (!value || value->empty()) continue;
    auto full = common::fill_wide_buffer("GetFullPathNameW", [&](wchar_t* buffer, DWORD size) {
      return GetFullPathNameW(value->c_str(), size, buffer, nullptr);
    });
    if (!full) return std::unexpected(full.error());
    if (!full->ends_with(L'\\')) *full += L'\\';
    return *full;
  }
  return system_folder();
}

std::expected<std::filesystem::path, Error> temp_folder() {
  auto folder = temp_folder_from(system_temp_folder);
  if (!folder) return std::unexpected(folder.error());
  return std::filesystem::path(std::move(*folder));
}

// A name already taken is tried again with another; anything else is the error.
std::expected<std::filesystem::path, Error> make_unique_directory(const std::filesystem::path& folder,
                                                                   const cleanup::NameWatch& watch) {
  auto mark = cleanup::run_mark();
  if (!mark) return std::unexpected(mark.error());
  std::wstring prefix = folder.native();
  if (!prefix.ends_with(L'\\')) prefix += L'\\';
  prefix += common::widen(std::string(cleanup::home_prefix) + *mark + "-");
  std::random_device random;
  constexpr int attempts = 100;
  for (int attempt = 1;; ++attempt) {
    const std::uint64_t value = (std::uint64_t{random()} << 32) | random();
    char suffix[16];
    const char* end = std::to_chars(std::begin(suffix), std::end(suffix), value, 16).ptr;
    const std::wstring path = prefix + common::widen(std::string_view(suffix, end - suffix));
    // Told before it is made, untold if it was not.
    watch.chosen(std::filesystem::path(path));
    // Made through the "\\?\" form, which has no length limit; named in its usual form.
    if (CreateDirectoryW(common::long_path(path).value_or(path).c_str(), nullptr)) return std::filesystem::path(path);
    const auto code = static_cast<int>(GetLastError());
    watch.not_made(std::filesystem::path(path));
    if (code != ERROR_ALREADY_EXISTS || attempt == attempts) {
      return std::unexpected(Error::from_os(code, "CreateDirectoryW " + common::narrow(path)));
    }
  }
}

}  // namespace harness::detail
