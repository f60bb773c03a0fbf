/*
 * Reads the environment with getenv and finds the running program through /proc. Values are copied
 * out, so callers hold no pointer into the environment.
 */
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/environment.hpp"

namespace common {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

std::expected<std::filesystem::path, Error> executable_path() {
  std::error_code failed;
  // The error_code overload reports failure through `failed` instead of throwing, so it can be
  // returned as an Error.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return std::unexpected(Error::from_os(failed.value(), "readlink /proc/self/exe"));
  return path;
}

}  // namespace common
