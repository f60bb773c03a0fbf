#pragma once

// Windows only: the folder for temporary files, found as GetTempPathW finds
// it, without calling it while the environment answers. The call is known to
// hang in a long-path-aware program when TMP is longer than MAX_PATH, and it
// (like GetTempPath2W) refuses such a folder in any case.

#include <expected>
#include <functional>
#include <string>

#include "common/error.hpp"

namespace harness::detail {

// TMP, TEMP, USERPROFILE, the first one set and not empty, as a full path
// with its closing backslash; `system_folder` (the system's call) only when
// none is.
std::expected<std::wstring, common::Error> temp_folder_from(
    const std::function<std::expected<std::wstring, common::Error>()>& system_folder);

}  // namespace harness::detail
