// The captured streams of a run on POSIX (process_system.hpp): pipes, read
// with poll together with the child's pidfd.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/proc_posix.hpp"
#include "harness/process/process_system.hpp"

namespace harness::process_system {

namespace {

// The processes still holding either pipe, by the pipes' inodes.
std::vector<std::string> holders_of(std::initializer_list<int> fds) {
  std::vector<std::string> named;
  std::vector<pid_t> seen;
  for (int fd : fds) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) continue;
    for (pid_t pid : common::proc::pipe_holders(info.st_ino)) {
      if (std::find(seen.begin(), seen.end(), pid) != seen.end()) continue;
      seen.push_back(pid);
      named.push_back(common::proc::describe_process(pid));
    }
  }
  return named;
}

}  // namespace

std::expected<CapturePipe, Error> make_capture_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::last_os_error("pipe2"));
  return CapturePipe{NativeHandle(fds[0]), NativeHandle(fds[1])};
}

std::expected<Drained, Error> drain_within(const Child& child, const CapturedOutput& output, const RunLimits& limits) {
  using Clock = RunDeadlines::Clock;
  enum { out_slot, err_slot, child_slot };
  auto fd = [](const NativeHandle& handle) { return static_cast<int>(handle.get()); };
  pollfd fds[3] = {{fd(output.out), POLLIN, 0}, {fd(output.err), POLLIN, 0}, {fd(child.process), POLLIN, 0}};
  Drained drained{KeptText(limits.keep), KeptText(limits.keep), false, {}};
  KeptText* sinks[2] = {&drained.out, &drained.err};
  const char* names[2] = {"read stdout pipe", "read stderr pipe"};
  RunDeadlines deadlines(limits, Clock::now());
  char buffer[64 * 1024];
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (deadlines.past_limit(now)) {
      // The child is unreaped, so its group's id is still its own.
      end_group(child);
      drained.ended_at_limit = true;
    }
    if (fds[out_slot].fd < 0 && fds[err_slot].fd < 0 && deadlines.has_child_ended()) break;
    if (deadlines.past_grace(now)) {
      drained.holding_output = holders_of({fds[out_slot].fd, fds[err_slot].fd});
      break;
    }
    const std::optional<std::chrono::milliseconds> budget = deadlines.wait_budget(now);
    const int timeout = budget ? static_cast<int>(std::min<std::chrono::milliseconds::rep>(budget->count(), 60'000)) : -1;
    if (::poll(fds, 3, drained.ended_at_limit && !deadlines.has_child_ended() ? 10 : timeout) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os_error("poll"));
    }
    if (fds[child_slot].revents != 0) {
      fds[child_slot].fd = -1;  // a pidfd turns readable once its process has ended
      deadlines.child_ended(Clock::now());
    }
    for (int i : {out_slot, err_slot}) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (fds[i].revents & POLLNVAL) return std::unexpected(Error::from_os(EBADF, names[i]));
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        const std::string_view piece(buffer, static_cast<std::size_t>(n));
        if (i == out_slot && limits.on_stdout) limits.on_stdout(piece);
        sinks[i]->append(piece);
      } else if (n == 0) {
        fds[i].fd = -1;  // every holder of the write end has closed it; poll skips it from now on
      } else if (errno != EINTR && errno != EAGAIN) {
        return std::unexpected(Error::last_os_error(names[i]));
      }
    }
  }
  return drained;
}

}  // namespace harness::process_system
