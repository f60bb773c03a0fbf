#include "common/system_support.hpp"

namespace common {

// The Win32 files call nothing that Windows 10 and Wine 8 lack.
std::optional<std::string> missing_system_support() { return std::nullopt; }

}  // namespace common
