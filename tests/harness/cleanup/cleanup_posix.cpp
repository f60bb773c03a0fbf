// The clean-up list's own handle on a child on Linux: a pidfd, which no
// reused pid can ever redirect.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/pidfd.hpp"
#include "common/unique_fd.hpp"
#include "harness/cleanup/cleanup.hpp"
#include "harness/cleanup/cleanup_system.hpp"

namespace harness::cleanup::detail {

struct ProcessHandle::Native {
  common::UniqueFd pidfd;
};

ProcessHandle::ProcessHandle(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ProcessHandle::ProcessHandle(ProcessHandle&&) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&&) noexcept = default;
ProcessHandle::~ProcessHandle() = default;

std::expected<std::pair<StartedProcess, ProcessHandle>, Error> ProcessHandle::start(const Command& command) {
  auto started = start_inherited(command);
  if (!started) return std::unexpected(started.error());
  auto pidfd = common::open_pidfd(static_cast<pid_t>(started->pid()));
  if (!pidfd) {
    // Without a handle of its own the list could not end it later: it is not started at all.
    (void)started->terminate();
    (void)started->wait_for_exit();
    return std::unexpected(pidfd.error());
  }
  return std::pair{std::move(*started), ProcessHandle(std::make_unique<Native>(Native{std::move(*pidfd)}))};
}

// ESRCH (already ended) is the only refusal there can be, and no error here.
void ProcessHandle::terminate() { (void)common::signal_pidfd(native_->pidfd, SIGKILL); }

// A pidfd turns readable once its process has ended, reaped or not.
bool ProcessHandle::wait_for_end(std::chrono::milliseconds limit) const {
  pollfd fd{native_->pidfd.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&fd, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

Error refused(std::string context) { return Error::from_os(ECANCELED, std::move(context) + " after the run was interrupted"); }

}  // namespace harness::cleanup::detail

// What the daemons leave behind, on Linux: this process is a child subreaper,
// so an orphan anywhere in its tree comes back to it rather than to init.

#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>

#include "common/proc_posix.hpp"

namespace harness::cleanup::detail {

void become_reaper() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1); }

namespace {

std::string home_of(pid_t pid) {
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string var; std::getline(environ, var, '\0');) {
    if (var.starts_with("KYR_HOME=")) return var.substr(9);
  }
  return {};
}

// This process's children, from each of its threads' list (a child belongs
// to the thread that started it, or took it in); all of /proc where the
// kernel keeps no such lists.
std::vector<common::proc::ProcStat> own_children() {
  std::vector<common::proc::ProcStat> children;
  bool listed = false;
  common::proc::each_numbered_entry("/proc/self/task", [&](pid_t thread) {
    std::ifstream list("/proc/self/task/" + std::to_string(thread) + "/children");
    listed = listed || list.is_open();
    for (pid_t pid = 0; list >> pid;) {
      if (auto stat = common::proc::read_stat(pid)) children.push_back(*stat);
    }
    return true;
  });
  if (listed) return children;
  const pid_t self = ::getpid();
  for (const common::proc::ProcStat& process : common::proc::all_processes()) {
    if (process.ppid == self) children.push_back(process);
  }
  return children;
}

}  // namespace

std::vector<Leftover> leftovers(const std::vector<Started>& started) {
  std::vector<Leftover> found;
  auto is_started = [&](pid_t pid) {
    return std::any_of(started.begin(), started.end(), [&](const Started& s) { return s.pid == static_cast<Pid>(pid); });
  };
  for (const common::proc::ProcStat& process : own_children()) {
    if (is_started(process.pid)) continue;
    const bool ended = common::proc::has_ended(process.state);
    found.push_back(Leftover{static_cast<Pid>(process.pid), ended ? std::string() : home_of(process.pid),
                             common::proc::describe_process(process.pid), ended, nullptr});
  }
  return found;
}

// A child of ours, unreaped: its pid names it until the wait below.
void end_leftover(const Leftover& leftover) {
  const auto pid = static_cast<pid_t>(leftover.pid);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace harness::cleanup::detail
