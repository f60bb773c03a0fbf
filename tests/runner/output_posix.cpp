#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/unique_fd.hpp"
#include "runner/output.hpp"

namespace runner::platform {

namespace {

using common::Error;

class FdTarget final : public OutputTarget {
 public:
  // `owned` is empty for the standard streams, which are not ours to close.
  FdTarget(int fd, common::UniqueFd owned, std::string what) : fd_(fd), owned_(std::move(owned)), what_(std::move(what)) {}

  std::expected<void, Error> write(std::string_view text) override {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Error::last_os_error([&] { return what_; }));
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
  common::UniqueFd owned_;
  std::string what_;
};

}  // namespace

std::unique_ptr<OutputTarget> standard_stream(StandardStream which) {
  bool out = which == StandardStream::out;
  return std::make_unique<FdTarget>(out ? STDOUT_FILENO : STDERR_FILENO, common::UniqueFd(),
                                    out ? "write to stdout" : "write to stderr");
}

std::expected<std::unique_ptr<OutputTarget>, Error> create_report_file(const std::string& path) {
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) return std::unexpected(Error::last_os_error([&] { return "open " + path; }));
  int raw = fd.get();
  return std::make_unique<FdTarget>(raw, std::move(fd), "write " + path);
}

}  // namespace runner::platform
