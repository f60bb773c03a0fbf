#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "harness/readiness.hpp"

namespace harness {
namespace {

// The code is taken before the context is built, which may change errno.
common::Error os_error(const char* call, const std::filesystem::path& path) {
  const int code = errno;
  std::string context = call;
  context += ' ';
  context += path.string();
  return common::Error::from_os(code, std::move(context));
}

// The whole content of a regular file. Without O_CREAT the open never creates
// it; O_NONBLOCK keeps a FIFO at the path from blocking the open (it is then
// turned away as not regular), and does nothing to reads of a regular file.
std::expected<std::string, common::Error> read_regular_file(const std::filesystem::path& path) {
  const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(os_error("open", path));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error("fstat", path));
  if (!S_ISREG(info.st_mode)) return std::unexpected(common::Error{0, "read " + path.string(), "not a regular file"});

  std::string text;
  // The size is only a hint: the daemon may be rewriting the file right now.
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got == 0) return text;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read", path));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::optional<Pid> read_ready_pid(const std::filesystem::path& path) {
  // Why nothing was read is of no interest: the file is simply not ready yet.
  const std::expected<std::string, common::Error> text = read_regular_file(path);
  if (!text) return std::nullopt;
  return parse_ready_pid(*text);
}

}  // namespace harness
