/*
 * Writes text to POSIX descriptors through one shared loop, for both the borrowed standard streams
 * and the report files. A report opens with its old contents intact, so its identity can be
 * checked first; truncate() then has to come before the first write. Identities taken from an open
 * descriptor and from a path go through the same conversion, so they compare equal for one file.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.hpp"
#include "runner/output.hpp"

namespace runner::platform {

namespace {

using common::Error;

// write(2) may take only part of the text: if 4096 of 10000 bytes go out, the next pass offers the
// remaining 5904. After a failure, the bytes already accepted stay written.
std::expected<void, Error> write_all(int fd, std::string_view text, const std::string& what) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // Interrupted before any byte was taken, so the same text is offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::last_os_error([&] { return what; }));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

FileIdentity identity_of(const struct stat& status) {
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// stdout or stderr: not ours to close.
class StandardTarget final : public OutputTarget {
 public:
  StandardTarget(int fd, std::string what) : fd_(fd), what_(std::move(what)) {}
  std::expected<void, Error> write(std::string_view text) override { return write_all(fd_, text, what_); }

 private:
  int fd_;
  std::string what_;
};

class FileTarget final : public ReportFile {
 public:
  FileTarget(common::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  std::expected<void, Error> write(std::string_view text) override {
    return write_all(fd_.get(), text, "write " + path_);
  }

  std::optional<FileIdentity> identity() const override {
    struct stat status {};
    // Asks the descriptor, not the path, so a rename since opening does not matter.
    if (::fstat(fd_.get(), &status) != 0) return std::nullopt;
    return identity_of(status);
  }

  std::expected<void, Error> truncate() override {
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) {
      return std::unexpected(Error::last_os_error([&] { return "fstat " + path_; }));
    }
    // O_TRUNC leaves a FIFO, a terminal or /dev/null as they are; ftruncate would refuse them.
    if (!S_ISREG(status.st_mode)) return {};
    // This does not move the file offset: after an earlier write, the next one would leave a gap
    // of zero bytes at the start.
    if (::ftruncate(fd_.get(), 0) != 0) {
      return std::unexpected(Error::last_os_error([&] { return "ftruncate " + path_; }));
    }
    return {};
  }

 private:
  common::UniqueFd fd_;
  std::string path_;
};

}  // namespace

std::unique_ptr<OutputTarget> standard_stream(StandardStream which) {
  bool out = which == StandardStream::out;
  return std::make_unique<StandardTarget>(out ? STDOUT_FILENO : STDERR_FILENO,
                                          out ? "write to stdout" : "write to stderr");
}

std::expected<std::unique_ptr<ReportFile>, Error> open_report_file(const std::string& path) {
  // Opening a FIFO blocks here until it has a reader. The umask narrows 0666.
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) return std::unexpected(Error::last_os_error([&] { return "open " + path; }));
  return std::make_unique<FileTarget>(std::move(fd), path);
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat status {};
  // Unlike opening, stat neither creates the file nor waits on a FIFO.
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return identity_of(status);
}

}  // namespace runner::platform
