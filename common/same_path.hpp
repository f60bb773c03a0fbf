#pragma once

// Whether two spellings name one directory or file.

#include <filesystem>

namespace common {

// As files while both exist (std::filesystem::equivalent); otherwise by their
// plain forms, so that a name told but never made, or one already removed,
// still matches its other spellings (a trailing separator, "." and ".." do
// not count).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace common
