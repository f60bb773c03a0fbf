#include "common/environment.hpp"
#include "common/text.hpp"
#include "common/wide.hpp"

namespace common {

std::optional<std::string> environment_variable(const char* name) {
  std::optional<std::wstring> value = environment_variable(widen(name).c_str());
  if (!value) return std::nullopt;
  return narrow(*value);
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  std::optional<std::wstring> value = environment_variable(widen(name).c_str());
  if (!value) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

}  // namespace common
