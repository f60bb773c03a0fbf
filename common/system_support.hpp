#pragma once

// What the tree needs of the system it runs on that no build can check. On
// Linux: pidfds (pidfd_open, Linux 5.3) and waitid on them (P_PIDFD, Linux
// 5.4), with which kyr follows its brains and brain_split its daemons, so
// that no signal can reach a process that took over a pid. Windows 10 (and
// Wine 8) has everything the Win32 files call.

#include <optional>
#include <string>

namespace common {

// One line that says what is missing and what is needed, when the running
// system lacks anything above; nullopt on a system that has it all.
std::optional<std::string> missing_system_support();

}  // namespace common
