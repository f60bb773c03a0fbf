// The clean-up list's own handle on a child on Windows: a process handle
// opened for ending and waiting.

#include <windows.h>

#include <memory>
#include <string>

#include "common/unique_handle.hpp"
#include "harness/cleanup.hpp"

namespace harness::cleanup::detail {

struct ProcessHandle::Native {
  common::UniqueHandle process;
};

ProcessHandle::ProcessHandle(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ProcessHandle::ProcessHandle(ProcessHandle&&) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&&) noexcept = default;
ProcessHandle::~ProcessHandle() = default;

std::expected<ProcessHandle, Error> ProcessHandle::open(Pid pid) {
  common::UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process) return std::unexpected(Error::last_os_error([&] { return "OpenProcess " + std::to_string(pid); }));
  return ProcessHandle(std::make_unique<Native>(Native{std::move(process)}));
}

// The brain lives in a kill-on-close job that only the broker holds, so it
// ends with the broker however the broker ends. A refusal means the process
// is already ending.
void ProcessHandle::terminate() { (void)TerminateProcess(native_->process.get(), 1); }

bool ProcessHandle::wait_for_end(std::chrono::milliseconds limit) {
  return WaitForSingleObject(native_->process.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

Error refused(std::string context) {
  return Error::from_os(ERROR_CANCELLED, std::move(context) + " after the run was interrupted");
}

}  // namespace harness::cleanup::detail

namespace harness::cleanup::detail {

// Windows has no reaping: what a daemon leaves is ended with the job the
// daemon runs in.
void become_reaper() {}

std::vector<Leftover> leftovers(const std::vector<Pid>&) { return {}; }

void end_leftover(Pid) {}

}  // namespace harness::cleanup::detail
