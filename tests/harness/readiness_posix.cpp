#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/unique_fd.hpp"
#include "harness/readiness.hpp"

// Why a read failed is never told (the file is simply not ready yet), so this
// path builds no error text: it allocates nothing and cannot throw.

namespace harness {
namespace {

// Without O_CREAT the open never creates the file; O_NONBLOCK keeps a FIFO at
// the path from blocking the open (it is then turned away as not regular), and
// does nothing to reads of a regular file. An empty owner on any failure.
common::UniqueFd open_regular_file(const std::filesystem::path& path) noexcept {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info {};
  if (fd && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) fd.reset();
  return fd;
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

}  // namespace

std::optional<Pid> read_ready_pid(const std::filesystem::path& path) noexcept {
  const common::UniqueFd fd = open_regular_file(path);
  if (!fd) return std::nullopt;
  FileChunks chunks(fd.get());
  const std::optional<Pid> pid = parse_ready_pid(chunks);
  if (chunks.failed()) return std::nullopt;
  return pid;
}

}  // namespace harness
