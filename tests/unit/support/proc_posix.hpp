#pragma once

// What /proc says of a process, for tests that watch processes come and go.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct ProcStat {
  std::string name;  // the command name, as in /proc/<pid>/comm
  char state = 0;    // 'R', 'S', 'T', 'Z', ...
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};

// nullopt when no such process exists.
std::optional<ProcStat> proc_stat(pid_t pid);
std::optional<char> process_state(pid_t pid);
std::optional<pid_t> parent_of(pid_t pid);
// No such process, or only its zombie (it died; its parent has not reaped it).
bool is_gone(pid_t pid);
// Every pid in /proc, whatever the state.
std::vector<pid_t> all_pids();
// The processes whose parent is `parent` and that are not gone.
std::vector<pid_t> live_children_of(pid_t parent);
// Whether a thread of `pid` bears a name that starts with `prefix`.
bool has_thread_named(pid_t pid, std::string_view prefix);
// Whether the main thread of `pid` blocks `signal`.
bool blocks_signal(pid_t pid, int signal);

}  // namespace test_support
