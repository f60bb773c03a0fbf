// The clean-up list's own handle on a child on Windows: the process, opened
// for ending and waiting, and the job it was started in, which holds
// whatever it starts and ends it all with this process.

#include <windows.h>

#include <memory>
#include <string>

#include "common/process_win32.hpp"
#include "common/unique_handle.hpp"
#include "harness/cleanup/cleanup.hpp"
#include "harness/cleanup/cleanup_system.hpp"
#include "harness/process/process_win32.hpp"

namespace harness::cleanup::detail {

using common::UniqueHandle;

struct ProcessHandle::Native {
  UniqueHandle process;
  UniqueHandle job;  // empty only where jobs cannot nest: then it holds nothing
};

namespace {

// The daemon's job ends what it holds once its last handle closes: ours,
// when the list lets the daemon go or when this process ends, whatever ends it.
using common::kill_on_close_job;

}  // namespace

ProcessHandle::ProcessHandle(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ProcessHandle::ProcessHandle(ProcessHandle&&) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&&) noexcept = default;
ProcessHandle::~ProcessHandle() = default;

std::expected<std::pair<StartedProcess, ProcessHandle>, Error> ProcessHandle::start(const Command& command) {
  auto job = kill_on_close_job();
  if (!job) return std::unexpected(job.error());
  auto started = start_inherited_in_job(command, job->get());
  if (!started) return std::unexpected(started.error());
  const Pid pid = started->pid();
  UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process) {
    Error error = Error::last_os_error([&] { return "OpenProcess " + std::to_string(pid); });
    // Without a handle of its own the list could not end it later: it is not started at all.
    TerminateJobObject(job->get(), 1);
    (void)started->terminate();
    (void)started->wait_for_exit();
    return std::unexpected(std::move(error));
  }
  return std::pair{std::move(*started),
                   ProcessHandle(std::make_unique<Native>(Native{std::move(process), std::move(*job)}))};
}

// The brain lives in a kill-on-close job that only the broker holds, so it
// ends with the broker however the broker ends. A refusal means the process
// is already ending.
void ProcessHandle::terminate() { (void)TerminateProcess(native_->process.get(), 1); }

bool ProcessHandle::wait_for_end(std::chrono::milliseconds limit) const {
  return WaitForSingleObject(native_->process.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

Error refused(std::string context) {
  return Error::from_os(ERROR_CANCELLED, std::move(context) + " after the run was interrupted");
}

// Windows has no reaping: what a daemon leaves stays in the job it was
// started in, nested jobs of its own included (a process in a job that is
// inside another is a member of both).
void become_reaper() {}

std::vector<Leftover> leftovers(const std::vector<Started>& started) {
  std::vector<Leftover> found;
  for (const Started& daemon : started) {
    if (daemon.handle == nullptr || !daemon.handle->native().job) continue;
    for (JobMember& member : running_in_job(daemon.handle->native().job.get(), daemon.pid)) {
      found.push_back(Leftover{member.pid, daemon.home, std::move(member.description), false, daemon.handle});
    }
  }
  return found;
}

// Ended only while it is, held open, still a member of the daemon's job: a
// pid used again since was never in it.
void end_leftover(const Leftover& leftover) {
  if (leftover.daemon == nullptr) return;
  const UniqueHandle process(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE,
                                         leftover.pid));
  BOOL in_job = FALSE;
  if (!process || !IsProcessInJob(process.get(), leftover.daemon->native().job.get(), &in_job) || !in_job) return;
  TerminateProcess(process.get(), 1);
  // Gone from the job's list once it has ended: the next look must not see it again.
  WaitForSingleObject(process.get(), 1000);
}

}  // namespace harness::cleanup::detail
