#include "common/environment.hpp"
#include "common/text.hpp"
#include "common/wide.hpp"

namespace common {

std::optional<std::string> environment_variable(const char* name) {
  std::optional<std::wstring> value = environment_variable(widen(name).c_str());
  if (!value) return std::nullopt;
  return narrow(*value);
}

}  // namespace common
