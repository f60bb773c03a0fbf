#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "common/unique_fd.hpp"
#include "runner/interrupt.hpp"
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

  bool is_regular() const override {
    struct stat status {};
    return fd_ && ::fstat(fd_.get(), &status) == 0 && S_ISREG(status.st_mode);
  }

  std::expected<void, Error> replace(std::string_view document) override {
    if (target_.empty()) {
      if (auto found = settle_target(); !found) return found;
    }
    std::string temporary = target_directory_ + "/." + target_name_ + ".XXXXXX";
    common::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(Error::last_os_error([&] { return "mkostemp " + temporary; }));
    std::expected<void, Error> done = write_all(fd.get(), document, "write " + temporary);
    if (done && ::fchmod(fd.get(), mode_) != 0) {
      done = std::unexpected(Error::last_os_error([&] { return "fchmod " + temporary; }));
    }
    if (done && ::rename(temporary.c_str(), target_.c_str()) != 0) {
      done = std::unexpected(Error::last_os_error([&] { return "rename " + temporary + " to " + target_; }));
    }
    if (!done) ::unlink(temporary.c_str());
    return done;
  }

 private:
  // The file the path leads to now, every link followed, and its mode; the
  // descriptor opened to check the path is not needed after that.
  std::expected<void, Error> settle_target() {
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) {
      return std::unexpected(Error::last_os_error([&] { return "fstat " + path_; }));
    }
    mode_ = status.st_mode & 07777;
    char resolved[PATH_MAX];
    if (::realpath(path_.c_str(), resolved) == nullptr) {
      return std::unexpected(Error::last_os_error([&] { return "realpath " + path_; }));
    }
    std::string target = resolved;
    std::size_t slash = target.find_last_of('/');
    target_directory_ = slash == 0 ? std::string() : target.substr(0, slash);
    target_name_ = target.substr(slash + 1);
    target_ = std::move(target);
    fd_.reset();
    return {};
  }

 public:

 private:
  common::UniqueFd fd_;
  std::string path_;
  std::string target_;  // empty until the first replace
  std::string target_directory_;
  std::string target_name_;
  mode_t mode_ = 0644;
};

}  // namespace

std::unique_ptr<OutputTarget> standard_stream(StandardStream which) {
  bool out = which == StandardStream::out;
  return std::make_unique<StandardTarget>(out ? STDOUT_FILENO : STDERR_FILENO,
                                          out ? "write to stdout" : "write to stderr");
}

// A FIFO opened for writing waits for its reader, which may never come: the
// open does not block (ENXIO until a reader is there), and the wait is a poll
// that an interrupt ends, with the run, once a reader has had two seconds more
// to come for the report of the interrupted run.
std::expected<std::unique_ptr<ReportFile>, Error> open_report_file(const std::string& path) {
  constexpr int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  constexpr int polls_after_interrupt = 40;  // of 50 ms
  int polls_left = polls_after_interrupt;
  common::UniqueFd fd;
  for (;;) {
    fd = common::UniqueFd(::open(path.c_str(), flags, 0666));
    if (fd || (errno != EINTR && errno != ENXIO)) break;
    if (errno == EINTR) continue;
    if (interrupt_requested() && polls_left-- == 0) {
      return std::unexpected(Error{0, "open " + path, "interrupted while waiting for a reader of the FIFO"});
    }
    ::usleep(50'000);
  }
  if (!fd) return std::unexpected(Error::last_os_error([&] { return "open " + path; }));
  // Written to as any file: a full FIFO makes the writer wait, as before.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) < 0) {
    return std::unexpected(Error::last_os_error([&] { return "fcntl " + path; }));
  }
  return std::make_unique<FileTarget>(std::move(fd), path);
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat status {};
  // Unlike opening, stat neither creates the file nor waits on a FIFO.
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return identity_of(status);
}

std::expected<void, Error> touch_file(const std::string& path) {
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) return std::unexpected(Error::last_os_error([&] { return "open " + path; }));
  return {};
}

std::expected<void, Error> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(Error::last_os_error([&] { return "unlink " + path; }));
  }
  return {};
}

}  // namespace runner::platform
