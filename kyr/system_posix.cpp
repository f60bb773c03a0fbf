#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kyr/cli.hpp"
#include "kyr/daemon.hpp"
#include "kyr/posix.hpp"

namespace kyr {

std::expected<void, common::Error> write_stdout(std::string_view text) {
  return posix::write_all(STDOUT_FILENO, text, "stdout");
}
void write_stderr(std::string_view text) { (void)posix::write_all(STDERR_FILENO, text, "stderr"); }

}  // namespace kyr

namespace kyr::posix {

namespace {

std::string quoted(const std::filesystem::path& home) { return "KYR_HOME '" + home.string() + "'"; }

// What the path itself answers for: no such directory, not one, a link loop,
// a name too long, or not for us to use. Anything else (EMFILE, ENFILE,
// ENOMEM, EIO, ...) is the system failing us while it looked.
bool is_about_the_home(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENAMETOOLONG:
    case ENXIO:
    case ENODEV:
    case EROFS:
      return true;
    default:
      return false;
  }
}

HomeError home_failure(int code, const std::filesystem::path& home, const char* call) {
  if (is_about_the_home(code)) return HomeError{quoted(home) + ": " + common::os_error_text(code), exit_usage};
  return HomeError{Error::from_os(code, std::string(call) + " " + quoted(home)).describe(), exit_failure};
}

}  // namespace

std::expected<void, Error> write_all(int fd, std::string_view text, std::string_view what) {
  while (!text.empty()) {
    const ssize_t n = retry_interrupted([&] { return ::write(fd, text.data(), text.size()); });
    if (n < 0) return std::unexpected(Error::last_os_error([&] { return "write to " + std::string(what); }));
    if (n == 0) return std::unexpected(Error{0, "write to " + std::string(what), "nothing was written"});
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<UniqueFd, HomeError> open_home(const std::filesystem::path& home, bool writable) {
  // O_DIRECTORY refuses anything else before it is opened; O_NONBLOCK is for
  // the rest of the kernel's checks, so that nothing named KYR_HOME can stall us.
  UniqueFd dir(retry_interrupted([&] { return ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); }));
  if (!dir) {
    const int code = errno;
    if (code == ENOENT) return std::unexpected(HomeError{quoted(home) + " does not exist", exit_usage});
    if (code == ENOTDIR) return std::unexpected(HomeError{quoted(home) + " is not a directory", exit_usage});
    return std::unexpected(home_failure(code, home, "open"));
  }
  if (writable && retry_interrupted([&] { return ::faccessat(dir.get(), ".", W_OK | X_OK, AT_EACCESS); }) != 0) {
    const int code = errno;
    if (is_about_the_home(code)) {
      return std::unexpected(HomeError{quoted(home) + " is not writable: " + common::os_error_text(code), exit_usage});
    }
    return std::unexpected(home_failure(code, home, "faccessat"));
  }
  return dir;
}

std::expected<void, HomeError> check_home_is_private(int dir, const std::filesystem::path& home) {
  struct stat info{};
  if (retry_interrupted([&] { return ::fstat(dir, &info); }) != 0) {
    // The directory is open already: whatever fstat says is the system's failure, not the home's.
    return std::unexpected(HomeError{Error::last_os_error([&] { return "fstat " + quoted(home); }).describe(),
                                     exit_failure});
  }
  const uid_t self = ::geteuid();
  if (info.st_uid != self) {
    return std::unexpected(HomeError{quoted(home) + " belongs to uid " + std::to_string(info.st_uid) +
                                         ", not to uid " + std::to_string(self) +
                                         " that kyr runs as; another user could replace what kyr keeps in it",
                                     exit_usage});
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::unexpected(HomeError{quoted(home) + " is writable by group or others (mode " + mode +
                                         "); others could plant files in it (chmod go-w it)",
                                     exit_usage});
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
  UniqueFd file(retry_interrupted([&] {
    return ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                    0644);
  }));
  if (!file) return std::unexpected(Error::last_os_error([&] { return "create " + temporary; }));
  if (auto written = write_all(file.get(), text, temporary); !written) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return std::unexpected(written.error());
  }
  // Linux lets go of the descriptor whatever close returns; an interrupted
  // close has lost nothing that was written.
  if (::close(file.release()) != 0 && errno != EINTR) {
    Error error = Error::last_os_error([&] { return "close " + temporary; });
    ::unlinkat(dir, temporary.c_str(), 0);
    return std::unexpected(error);
  }
  if (retry_interrupted([&] { return ::renameat(dir, temporary.c_str(), dir, target.c_str()); }) != 0) {
    Error error = Error::last_os_error([&] { return "rename " + temporary + " to " + target; });
    ::unlinkat(dir, temporary.c_str(), 0);
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, Error> remove_file(int dir, std::string_view name) {
  const std::string target(name);
  if (retry_interrupted([&] { return ::unlinkat(dir, target.c_str(), 0); }) == 0 || errno == ENOENT) return {};
  // An empty directory in a file's place goes too; one with something in it
  // is not ours to empty.
  if (errno == EISDIR && retry_interrupted([&] { return ::unlinkat(dir, target.c_str(), AT_REMOVEDIR); }) == 0) {
    return {};
  }
  return std::unexpected(Error::last_os_error([&] { return "remove " + target; }));
}

std::expected<std::string, Error> read_small_file(int dir, std::string_view name, std::size_t limit) {
  const std::string target(name);
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is
  // then refused as not a regular file, as is a device.
  UniqueFd file(retry_interrupted(
      [&] { return ::openat(dir, target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); }));
  if (!file) return std::unexpected(Error::last_os_error([&] { return "open " + target; }));
  struct stat info{};
  if (retry_interrupted([&] { return ::fstat(file.get(), &info); }) != 0) {
    return std::unexpected(Error::last_os_error([&] { return "stat " + target; }));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(Error{0, "open " + target, "not a regular file"});
  std::string text(limit + 1, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = retry_interrupted([&] { return ::read(file.get(), text.data() + used, text.size() - used); });
    if (n < 0) return std::unexpected(Error::last_os_error([&] { return "read " + target; }));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return std::unexpected(Error::from_os(EFBIG, "read " + target));
  text.resize(used);
  return text;
}

}  // namespace kyr::posix
