#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "harness/readiness.hpp"
#include "harness/readiness_look.hpp"

// Why a read failed is never told to the waits (the file is simply not ready
// yet), so their path builds no error text: it allocates nothing and cannot throw.

namespace harness {

struct ReadinessFile::Native {
  std::filesystem::path path;
  common::UniqueFd dir;  // empty: read by the path
  std::string name;
};

namespace {

// Without O_CREAT the open never creates the file; O_NONBLOCK keeps a FIFO at
// the path from blocking the open (it is then turned away as not regular), and
// does nothing to reads of a regular file. An empty owner on any failure, with
// errno telling why (EISDIR-like ENODEV for what is not a regular file).
common::UniqueFd open_regular_file(int dir, const char* name) noexcept {
  common::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info {};
  if (fd && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
    fd.reset();
    errno = ENODEV;
  }
  return fd;
}

common::UniqueFd open_file(const ReadinessFile::Native& file) noexcept {
  return file.dir ? open_regular_file(file.dir.get(), file.name.c_str()) : open_regular_file(AT_FDCWD, file.path.c_str());
}

// The file's bytes, one buffer at a time. A read error ends them as the end of
// the file would, and is remembered: a text cut short by it may look whole.
class FileChunks final : public ChunkSource {
 public:
  explicit FileChunks(int fd) : fd_(fd) {}

  std::string_view next_chunk() noexcept override {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got > 0) return {buffer_.data(), static_cast<std::size_t>(got)};
      if (got == 0) return {};
      if (errno != EINTR) {
        failed_ = true;
        return {};
      }
    }
  }

  bool failed() const { return failed_; }

 private:
  int fd_;
  bool failed_ = false;
  std::array<char, ready_read_chunk> buffer_;
};

std::optional<Pid> read_open_file(const common::UniqueFd& fd) noexcept {
  if (!fd) return std::nullopt;
  FileChunks chunks(fd.get());
  const std::optional<Pid> pid = parse_ready_pid(chunks);
  if (chunks.failed()) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<Pid> read_ready_pid(const std::filesystem::path& path) noexcept {
  return read_open_file(open_regular_file(AT_FDCWD, path.c_str()));
}

std::optional<Pid> read_ready_pid(const ReadinessFile& file) noexcept { return read_open_file(open_file(*file.native_)); }

ReadinessFile::ReadinessFile(const std::filesystem::path& file) {
  auto native = std::make_shared<Native>();
  native->path = file;
  native->name = file.filename().string();
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  native->dir.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  native_ = std::move(native);
}

const std::filesystem::path& ReadinessFile::path() const { return native_->path; }

std::string ReadinessFile::describe() const {
  const common::UniqueFd fd = open_file(*native_);
  if (!fd) {
    if (errno == ENOENT) return describe_look(ReadinessLook(ReadinessLook::Kind::missing));
    if (errno == ENODEV) return describe_look(ReadinessLook(ReadinessLook::Kind::not_regular));
    return describe_look(ReadinessLook(ReadinessLook::Kind::unreadable, common::Error::last_os_error("open").describe()));
  }
  ReadinessLook look(ReadinessLook::Kind::read);
  look.pid = read_open_file(fd);
  char start[readiness_look_shown];
  const ssize_t got = ::pread(fd.get(), start, sizeof start, 0);
  if (got > 0) look.start.assign(start, static_cast<std::size_t>(got));
  return describe_look(look);
}

}  // namespace harness
