#pragma once

// Windows only: what every program asks of a process or a job object.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <optional>

#include "common/error.hpp"
#include "common/unique_handle.hpp"

namespace common {

// When the process was created, in FILETIME units; nothing when it cannot be
// read. A pid with the creation time names one process for good: a pid used
// again belongs to a process created later.
std::optional<std::uint64_t> creation_time(HANDLE process);

// A new job that ends everything it holds once its last handle closes,
// however the holder ends.
std::expected<UniqueHandle, Error> kill_on_close_job();

// Turns the job's ending of what it holds at its last close on or off.
bool set_kill_on_close(HANDLE job, bool kill);

}  // namespace common
