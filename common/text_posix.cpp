#include "common/text.hpp"

namespace common {

// A POSIX path is bytes; UTF-8 is only how we read them.
std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace common
