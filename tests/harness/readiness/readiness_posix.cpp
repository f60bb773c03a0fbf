/*
 * Opens and reads readiness files through POSIX calls. place_of may leave a directory descriptor
 * held, against which open_file resolves the name at each call. The descriptor open_file returns
 * serves read_next, which moves the file offset, and read_start, which does not. Failures travel
 * as errno values, sorted afterwards by is_own_failure and look_at_failed_open.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "harness/readiness/readiness_system.hpp"

namespace harness::readiness_system {

namespace {

int descriptor(const NativeFile& file) noexcept { return static_cast<int>(file.get()); }

// Without O_CREAT the open never creates the file; O_NONBLOCK keeps a FIFO at
// the path from blocking the open (it is then turned away as not regular), and
// does nothing to reads of a regular file.
std::expected<NativeFile, Refusal> open_regular_file(int dir, const char* name) noexcept {
  int opened;
  do opened = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  while (opened < 0 && errno == EINTR);
  common::UniqueFd fd(opened);
  struct stat info {};
  if (!fd) return std::unexpected(Refusal{.code = errno});
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(Refusal{.code = errno});
  // The type is asked of the open descriptor, not of the path, so it is that of the file later
  // read even if the path is replaced meanwhile.
  if (!S_ISREG(info.st_mode)) return std::unexpected(Refusal{.not_regular = true});
  return NativeFile(fd.release());
}

}  // namespace

Place place_of(const std::filesystem::path& file) {
  // A bare file name has an empty parent path, which open would refuse with ENOENT.
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  int opened;
  do opened = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (opened < 0 && errno == EINTR);
  common::UniqueFd held(opened);
  // With no directory held, the full path is kept and open_file looks it up afresh each time, so a
  // directory created later is found.
  if (!held) return Place{NativeFile(), file};
  return Place{NativeFile(held.release()), file.filename()};
}

std::expected<NativeFile, Refusal> open_file(const std::filesystem::path& path) noexcept {
  return open_regular_file(AT_FDCWD, path.c_str());
}

std::expected<NativeFile, Refusal> open_file(const Place& place) noexcept {
  return open_regular_file(place.dir ? descriptor(place.dir) : AT_FDCWD, place.name.c_str());
}

std::optional<std::size_t> read_next(const NativeFile& file, std::span<char> buffer) noexcept {
  for (;;) {
    const ssize_t got = ::read(descriptor(file), buffer.data(), buffer.size());
    // A count below the buffer's size is no end of file; only 0 is.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::nullopt;
  }
}

std::size_t read_start(const NativeFile& file, std::span<char> buffer) noexcept {
  ssize_t got;
  // pread takes its own offset, so this works after read_next has consumed the file.
  do got = ::pread(descriptor(file), buffer.data(), buffer.size(), 0);
  while (got < 0 && errno == EINTR);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool is_own_failure(int code) noexcept { return code == EMFILE || code == ENFILE || code == ENOMEM; }

ReadinessLook look_at_failed_open(const Place&, int code) {
  if (code == ENOENT) return ReadinessLook(ReadinessLook::Kind::missing);
  // A device file with no device behind it.
  if (code == ENODEV) return ReadinessLook(ReadinessLook::Kind::not_regular);
  return ReadinessLook(ReadinessLook::Kind::unreadable, common::Error::from_os(code, "open").describe());
}

}  // namespace harness::readiness_system
