// The home directory of a daemon instance on POSIX.

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "harness/daemon.hpp"

namespace harness {

std::expected<HomeDirectory, Error> HomeDirectory::create() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string name = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  name += "/brain_split-XXXXXX";
  // mkdtemp picks a name nobody holds and makes the directory with mode 0700.
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(Error::last_os_error("mkdtemp " + name));
  return HomeDirectory(std::filesystem::path(name));
}

HomeDirectory::~HomeDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace harness
