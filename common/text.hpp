#pragma once

#include <string>
#include <string_view>

namespace common {

// UTF-8 <-> UTF-16 for the Windows wide APIs. Invalid input becomes U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace common
