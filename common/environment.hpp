#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace common {

// The value of the environment variable `name` as UTF-8; nullopt when it is
// not set, an empty string when it is set to nothing. On Windows the value is
// read as UTF-16 and converted (see common/wide.hpp for the UTF-16 value
// itself, for whatever passes it on).
std::optional<std::string> environment_variable(const char* name);

// The value of the environment variable `name` as a path, exactly as the
// system holds it (POSIX: its bytes; Windows: its UTF-16, lone surrogates
// too, which no UTF-8 text can carry); nullopt when it is not set.
std::optional<std::filesystem::path> environment_path(const char* name);

// The path of this process's executable (Linux: /proc/self/exe; Windows:
// GetModuleFileNameW), for the programs that are found beside it.
std::expected<std::filesystem::path, Error> executable_path();

}  // namespace common
