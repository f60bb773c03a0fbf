#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kyr/daemon.hpp"
#include "kyr/posix.hpp"

namespace kyr {

void write_stdout(std::string_view text) { posix::write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { posix::write_all(STDERR_FILENO, text); }

}  // namespace kyr

namespace kyr::posix {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<UniqueFd, std::string> open_home(const std::filesystem::path& home, bool writable) {
  const std::string quoted = "KYR_HOME '" + home.string() + "'";
  // O_DIRECTORY refuses anything else before it is opened; O_NONBLOCK is for
  // the rest of the kernel's checks, so that nothing named KYR_HOME can stall us.
  UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!dir) {
    int code = errno;
    if (code == ENOENT) return std::unexpected(quoted + " does not exist");
    if (code == ENOTDIR) return std::unexpected(quoted + " is not a directory");
    return std::unexpected(quoted + ": " + common::os_error_text(code));
  }
  if (writable && ::faccessat(dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(quoted + " is not writable: " + common::os_error_text(errno));
  }
  return dir;
}

std::expected<void, std::string> check_home_is_private(int dir, const std::filesystem::path& home) {
  const std::string quoted = "KYR_HOME '" + home.string() + "'";
  struct stat info{};
  if (::fstat(dir, &info) != 0) return std::unexpected(quoted + ": " + common::os_error_text(errno));
  const uid_t self = ::geteuid();
  if (info.st_uid != self) {
    return std::unexpected(quoted + " belongs to uid " + std::to_string(info.st_uid) + ", not to uid " +
                           std::to_string(self) + " that kyr runs as; another user could replace what kyr keeps in it");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::unexpected(quoted + " is writable by group or others (mode " + mode +
                           "); others could plant files in it (chmod go-w it)");
  }
  return {};
}

std::expected<void, Error> replace_file(int dir, std::string_view name, std::string_view text) {
  const std::string target(name);
  const std::string temporary = target + ".tmp";
  // Whatever lies under the temporary name is left over (ours, from a broker
  // that was killed) or planted; either way it goes, and the file is created
  // anew: O_EXCL never opens what exists, so no symlink is followed and no
  // FIFO or device is opened.
  if (auto removed = remove_file(dir, temporary); !removed) return std::unexpected(removed.error());
  // No fsync: the readers are processes on this machine, which see the
  // rename's effect at once through the page cache; and after a crash of the
  // machine no brain is alive anyway, and the next broker removes the file.
  UniqueFd file(::openat(dir, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644));
  if (!file) return std::unexpected(Error::last_os_error([&] { return "create " + temporary; }));
  if (!write_all(file.get(), text)) {
    Error error = Error::last_os_error([&] { return "write " + temporary; });
    ::unlinkat(dir, temporary.c_str(), 0);
    return std::unexpected(error);
  }
  if (::close(file.release()) != 0) {
    Error error = Error::last_os_error([&] { return "close " + temporary; });
    ::unlinkat(dir, temporary.c_str(), 0);
    return std::unexpected(error);
  }
  if (::renameat(dir, temporary.c_str(), dir, target.c_str()) != 0) {
    Error error = Error::last_os_error([&] { return "rename " + temporary + " to " + target; });
    ::unlinkat(dir, temporary.c_str(), 0);
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, Error> remove_file(int dir, std::string_view name) {
  const std::string target(name);
  if (::unlinkat(dir, target.c_str(), 0) == 0 || errno == ENOENT) return {};
  // An empty directory in a file's place goes too; one with something in it
  // is not ours to empty.
  if (errno == EISDIR && ::unlinkat(dir, target.c_str(), AT_REMOVEDIR) == 0) return {};
  return std::unexpected(Error::last_os_error([&] { return "remove " + target; }));
}

std::expected<std::string, Error> read_small_file(int dir, std::string_view name, std::size_t limit) {
  const std::string target(name);
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is
  // then refused as not a regular file, as is a device.
  UniqueFd file(::openat(dir, target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::unexpected(Error::last_os_error([&] { return "open " + target; }));
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(Error::last_os_error([&] { return "stat " + target; }));
  if (!S_ISREG(info.st_mode)) return std::unexpected(Error{0, "open " + target, "not a regular file"});
  std::string text(limit + 1, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    ssize_t n = ::read(file.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::last_os_error([&] { return "read " + target; }));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return std::unexpected(Error::from_os(EFBIG, "read " + target));
  text.resize(used);
  return text;
}

}  // namespace kyr::posix
