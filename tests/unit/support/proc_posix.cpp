/*
 * Reads the state, family and threads of processes from the text files under /proc. proc_stat()
 * parses the stat line, and the questions about state, parent and children are answered from it.
 * Each call reads anew, so an answer is a snapshot that may be out of date on return, and a
 * process that vanishes in between counts as absent.
 */
#include "support/proc_posix.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace test_support {

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  // The name may hold spaces and parentheses: it runs from the first '(' to the last ')'.
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat stat;
  // For "12 (a) b) S 1 12 12" the parentheses are at 3 and 8, which gives the name "a) b"; the
  // state and the ids are read from what follows.
  stat.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  if (!(rest >> stat.state >> stat.parent >> stat.group >> stat.session)) return std::nullopt;
  return stat;
}

std::optional<char> process_state(pid_t pid) {
  const auto stat = proc_stat(pid);
  return stat ? std::optional<char>(stat->state) : std::nullopt;
}

std::optional<pid_t> parent_of(pid_t pid) {
  const auto stat = proc_stat(pid);
  return stat ? std::optional<pid_t>(stat->parent) : std::nullopt;
}

bool is_gone(pid_t pid) {
  const auto stat = proc_stat(pid);
  return !stat || stat->state == 'Z' || stat->state == 'X';
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    // The whole name must be a number, which leaves out entries such as "self".
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc{} && end == name.data() + name.size()) pids.push_back(pid);
  }
  return pids;
}

std::vector<pid_t> live_children_of(pid_t parent) {
  std::vector<pid_t> live;
  for (const pid_t pid : all_pids()) {
    // The two checks read /proc separately. A process that goes between them is reported as gone
    // by the second and left out.
    if (parent_of(pid) == parent && !is_gone(pid)) live.push_back(pid);
  }
  return live;
}

// Linux cuts thread names to 15 characters, so a longer prefix cannot match. A process that does
// not exist has no task directory and gives false.
bool has_thread_named(pid_t pid, std::string_view prefix) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

bool blocks_signal(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // For SIGTERM (15) the mask is shifted by 14, so a line holding 0000000000004000 answers true.
  // `signal` must be at least 1.
  for (std::string line; std::getline(status, line);) {
    // A hexadecimal mask in which signal n is bit n - 1.
    if (line.starts_with("SigBlk:")) return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) != 0;
  }
  return false;
}

}  // namespace test_support
