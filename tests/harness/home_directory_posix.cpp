// The home directory of a daemon instance on POSIX.

#include <stdlib.h>

#include <string>

#include "common/environment.hpp"
#include "harness/cleanup/stale_homes.hpp"
#include "harness/home_directory_system.hpp"

namespace harness::detail {

std::expected<std::filesystem::path, Error> temp_folder() {
  std::string name = common::environment_variable("TMPDIR").value_or("");
  if (name.empty()) name = "/tmp";
  // Made absolute once, here: the daemon, and whoever removes the home, may
  // work from another directory, and KYR_HOME must name it from anywhere.
  if (name.front() != '/') {
    std::error_code error;
    name = std::filesystem::absolute(name, error).string();
    if (error) return std::unexpected(Error::from_os(error.value(), "the absolute form of TMPDIR " + name));
  }
  return std::filesystem::path(name);
}

std::expected<std::filesystem::path, Error> make_unique_directory(const std::filesystem::path& folder) {
  auto mark = cleanup::run_mark();
  if (!mark) return std::unexpected(mark.error());
  std::string name = (folder / (std::string(cleanup::home_prefix) + *mark + "-XXXXXX")).string();
  // mkdtemp picks a name nobody holds and makes the directory with mode 0700.
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(Error::last_os_error([&] { return "mkdtemp " + name; }));
  return std::filesystem::path(name);
}

}  // namespace harness::detail
