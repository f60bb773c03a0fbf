/*
 * Creates an unnamed job object and sets its kill-on-close limit before handing it out, so no
 * process can join it without that limit.
 */
#include <windows.h>

#include "common/job_win32.hpp"

namespace common {

std::expected<UniqueHandle, Error> kill_on_close_job() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(Error::last_os_error("CreateJobObjectW"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    // The error code is read before `job` is destroyed and its handle closed.
    return std::unexpected(Error::last_os_error("SetInformationJobObject"));
  }
  return job;
}

}  // namespace common
