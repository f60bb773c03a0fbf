#include "common/wide.hpp"

namespace common {

std::optional<std::wstring> environment_variable(const wchar_t* name) {
  auto value = fill_wide_buffer("GetEnvironmentVariableW",
                                [&](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(name, buffer, size); });
  // ERROR_ENVVAR_NOT_FOUND; no other failure leaves a value to be had.
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::expected<std::filesystem::path, Error> executable_path() {
  auto path = fill_wide_buffer("GetModuleFileNameW",
                               [](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(nullptr, buffer, size); });
  if (!path) return std::unexpected(std::move(path.error()));
  return std::filesystem::path(std::move(*path));
}

}  // namespace common
