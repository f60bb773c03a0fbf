#include "common/wide.hpp"

namespace common {

std::optional<std::wstring> environment_variable(const wchar_t* name) {
  auto value = fill_wide_buffer("GetEnvironmentVariableW",
                                [&](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(name, buffer, size); });
  // ERROR_ENVVAR_NOT_FOUND; no other failure leaves a value to be had.
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::expected<std::filesystem::path, Error> long_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.starts_with(LR"(\\?\)") || text.starts_with(LR"(\\.\)")) return path;
  // "..", "." and "/" are resolved here: the "\\?\" form turns every such rewriting off.
  auto full = fill_wide_buffer("GetFullPathNameW", [&](wchar_t* buffer, DWORD size) {
    return GetFullPathNameW(text.c_str(), size, buffer, nullptr);
  });
  if (!full) return std::unexpected(full.error());
  if (full->starts_with(LR"(\\)")) return std::filesystem::path(LR"(\\?\UNC\)" + full->substr(2));
  return std::filesystem::path(LR"(\\?\)" + *full);
}

}  // namespace common
