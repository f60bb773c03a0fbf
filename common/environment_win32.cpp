/*
 * Looks variables up by widened name and fetches them as UTF-16; the text form is then narrowed,
 * while the path form moves the UTF-16 in unchanged.
 */
#include "common/environment.hpp"
#include "common/text.hpp"
#include "common/wide.hpp"

namespace common {

std::optional<std::string> environment_variable(const char* name) {
  // The wide argument selects the overload for wide names, so this is not a recursive call.
  std::optional<std::wstring> value = environment_variable(widen(name).c_str());
  if (!value) return std::nullopt;
  return narrow(*value);
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  std::optional<std::wstring> value = environment_variable(widen(name).c_str());
  if (!value) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

std::expected<std::filesystem::path, Error> executable_path() {
  // A null module handle asks for the executable of the current process.
  auto path = fill_wide_buffer("GetModuleFileNameW",
                               [](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(nullptr, buffer, size); });
  if (!path) return std::unexpected(std::move(path.error()));
  return std::filesystem::path(std::move(*path));
}

}  // namespace common
