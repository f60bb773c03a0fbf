#pragma once

#include <cstdint>

namespace harness {

// A process id as both platforms give it: a DWORD on Windows, a pid_t that
// is never negative for a process on POSIX.
using Pid = std::uint32_t;

}  // namespace harness
