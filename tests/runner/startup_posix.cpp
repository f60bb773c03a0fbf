#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/unique_fd.hpp"
#include "runner/startup.hpp"

namespace runner::platform {

using common::Error;
using common::UniqueFd;

std::expected<std::vector<std::string>, Error> command_line_arguments() {
  UniqueFd fd;
  do {
    fd = UniqueFd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return std::unexpected(Error::last_os_error("open /proc/self/cmdline"));
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::last_os_error("read /proc/self/cmdline"));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Each argument ends with a NUL, an empty one included.
  std::vector<std::string> args;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\0', begin);
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text, begin, end - begin);
    begin = end + 1;
  }
  return args;
}

std::expected<void, Error> open_missing_standard_streams() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec: the daemons the cases start inherit the standard streams.
    UniqueFd null(::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
    if (!null) return std::unexpected(Error::last_os_error("open /dev/null"));
    // The lowest free number, which is `fd` unless another thread has just
    // opened something of its own.
    if (null.get() == fd) {
      null.release();
    } else if (::dup2(null.get(), fd) < 0) {
      return std::unexpected(Error::last_os_error("dup2 /dev/null"));
    }
  }
  return {};
}

unsigned logical_processor_count() {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 0;
}

bool stdout_is_color_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::size_t terminal_columns() {
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

void keep_running_on_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace runner::platform
