// The home directory of a daemon instance on POSIX.

#include <errno.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cstdint>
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

namespace {

constexpr int attempts = 100;

// Twelve letters and digits from the kernel's random source.
std::expected<std::string, Error> random_suffix() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[12];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::last_os_error("getrandom"));
    got += static_cast<std::size_t>(n);
  }
  std::string suffix;
  for (const unsigned char byte : bytes) suffix += letters[byte % (sizeof letters - 1)];
  return suffix;
}

}  // namespace

// The name is chosen first and told (`watch.chosen`), then the directory made
// with mode 0700 (as mkdtemp would, which cannot tell anyone in between); a
// name that was not made is untold. A name already taken is tried again.
std::expected<std::filesystem::path, Error> make_unique_directory(const std::filesystem::path& folder,
                                                                   const cleanup::NameWatch& watch) {
  auto mark = cleanup::run_mark();
  if (!mark) return std::unexpected(mark.error());
  for (int attempt = 1;; ++attempt) {
    auto suffix = random_suffix();
    if (!suffix) return std::unexpected(suffix.error());
    const std::filesystem::path name = folder / (std::string(cleanup::home_prefix) + *mark + "-" + *suffix);
    watch.chosen(name);
    int rc;
    while ((rc = ::mkdir(name.c_str(), 0700)) != 0 && errno == EINTR) {
    }
    if (rc == 0) return name;
    Error error = Error::last_os_error([&] { return "mkdir " + name.string(); });
    watch.not_made(name);
    if (error.code != EEXIST || attempt == attempts) return std::unexpected(std::move(error));
  }
}

}  // namespace harness::detail
