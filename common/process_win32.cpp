/*
 * Reads a process's creation time and makes jobs whose flag set_kill_on_close can later clear, so
 * that closing the last handle spares what runs inside.
 */
#include "common/process_win32.hpp"

namespace common {

std::optional<std::uint64_t> creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  // GetProcessTimes requires all four pointers, though only the first result is used.
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool set_kill_on_close(HANDLE job, bool kill) {
  // Starts from zero and replaces the job's basic limits as a whole: flags set earlier do not
  // survive, and `kill` false leaves none.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (kill) limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != 0;
}

std::expected<UniqueHandle, Error> kill_on_close_job() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(Error::last_os_error("CreateJobObjectW"));
  if (!set_kill_on_close(job.get(), true)) return std::unexpected(Error::last_os_error("SetInformationJobObject"));
  return job;
}

}  // namespace common
