// The environment block of a child on Windows, for CreateProcessW.
//
// The environment stays in UTF-16 from GetEnvironmentStringsW to
// CreateProcessW: Windows allows any sequence of 16-bit units in it, lone
// surrogates included, which a round trip through UTF-8 would replace.

#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "harness/process/process_win32.hpp"

namespace harness {

int compare_names_ordinal_ignore_case(std::wstring_view a, std::wstring_view b) {
  switch (CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE)) {
    case CSTR_LESS_THAN:
      return -1;
    case CSTR_EQUAL:
      return 0;
    case CSTR_GREATER_THAN:
      return 1;
    default:  // cannot fail for valid lengths; keep the order total anyway
      return a.compare(b);
  }
}

namespace {

struct EnvironmentStringsDeleter {
  void operator()(wchar_t* block) const { FreeEnvironmentStringsW(block); }
};

}  // namespace

std::expected<std::vector<WideEnvVar>, Error> current_environment() {
  const std::unique_ptr<wchar_t, EnvironmentStringsDeleter> block(GetEnvironmentStringsW());
  if (!block) return std::unexpected(last_error("GetEnvironmentStringsW"));
  std::vector<WideEnvVar> vars;
  for (const wchar_t* entry = block.get(); *entry != L'\0';) {
    const std::wstring_view text(entry);
    entry += text.size() + 1;
    // Names such as "=C:", which hold the current directory of each drive,
    // begin with "=": the separator is the first "=" after the first character.
    const std::size_t equals = text.find(L'=', 1);
    if (equals == std::wstring_view::npos) continue;
    vars.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  return vars;
}

// The command's own variables (KYR_HOME and its value) are the only text converted.
std::vector<WideEnvVar> widened(const std::vector<EnvVar>& vars) {
  std::vector<WideEnvVar> wide;
  wide.reserve(vars.size());
  for (const auto& [name, value] : vars) wide.emplace_back(common::widen(name), common::widen(value));
  return wide;
}

// "NAME=value\0" for each variable, then the closing "\0".
std::wstring environment_block(const std::vector<WideEnvVar>& vars) {
  std::wstring block;
  for (const auto& [name, value] : vars) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  if (vars.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace harness
