// The clean-up list's own handle on a child on Windows: the process, opened
// for ending and waiting, and the job it was started in, which holds
// whatever it starts and ends it all with this process.

#include <windows.h>

#include <memory>
#include <mutex>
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

// Where this program runs in a job that forbids nesting (a launcher's, a
// CI runner's), the process layer starts the daemon outside a job of ours
// rather than fail the case; it then holds nothing, and finds no leftovers.
// Only a definite "not in it" counts: the job is closed then, and closing a
// job that does hold the daemon would end it. (IsProcessInJob needs only the
// limited right on Windows, the full one on Wine.)
bool refused_by(HANDLE job, Pid pid) {
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  BOOL in_job = TRUE;
  return process && IsProcessInJob(process.get(), job, &in_job) && !in_job;
}

// The console host that the system starts for a console program without a
// console of its own (a daemon started with CREATE_NO_WINDOW) lives in its
// job and ends with it: the system's, not a leak. Known by its full image
// path, the system directory's conhost.exe: a program of the daemon's that
// merely bears the name is still reported.
bool is_console_host(DWORD pid) {
  static const std::wstring console_host = [] {
    std::wstring folder(MAX_PATH, L'\0');
    folder.resize(GetSystemDirectoryW(folder.data(), MAX_PATH));
    return folder.empty() ? std::wstring() : folder + L"\\conhost.exe";
  }();
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (console_host.empty() || !process) return false;
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) return false;
  image.resize(size);
  return CompareStringOrdinal(image.c_str(), static_cast<int>(image.size()), console_host.c_str(),
                              static_cast<int>(console_host.size()), TRUE) == CSTR_EQUAL;
}

// Once per run, on the process's own standard error: every daemon would say the same.
void say_once_that_jobs_cannot_nest() {
  static std::once_flag said;
  std::call_once(said, [] {
    const std::string text =
        "brain_split: this system refuses a job of ours inside the one this run is in; the daemons run without "
        "one, so what they leave behind is neither found nor reported (it ends with the run's own job, if any)\n";
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (error != nullptr && error != INVALID_HANDLE_VALUE) {
      (void)WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
  });
}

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
  if (refused_by(job->get(), pid)) {
    say_once_that_jobs_cannot_nest();
    job->reset();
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
      if (is_console_host(member.pid)) continue;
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
  // Not waited for: every leftover is ended at once, not one after another
  // (a console being closed gives the whole clean-up five seconds). One
  // still on its way out at a later look is ended again, which is harmless.
  TerminateProcess(process.get(), 1);
}

}  // namespace harness::cleanup::detail
