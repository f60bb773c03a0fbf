// Reading /proc: a process's stat line, the processes there are, the threads
// of one.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "tools/taskkill/posix.hpp"

namespace taskkill::posix {

namespace {

// "pid (comm) state ppid ... flags(9th) ... starttime(22nd) ...". The command
// name may hold spaces and parentheses, so fields count from the last ')'.
std::optional<ProcStat> read_stat_file(const char* path, pid_t pid) {
  std::string text;
  if (!read_text(path, text)) return std::nullopt;
  std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  ProcStat stat;
  stat.pid = pid;
  std::vector<std::string_view> fields;  // from field 3 (state) on
  std::string_view rest(text);
  rest.remove_prefix(close + 2);
  while (!rest.empty() && fields.size() < 20) {
    std::size_t space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  stat.state = fields[0].front();
  auto number = [](std::string_view field, auto& out) {
    return std::from_chars(field.data(), field.data() + field.size(), out).ec == std::errc{};
  };
  if (!number(fields[1], stat.ppid) || !number(fields[6], stat.flags) || !number(fields[19], stat.start_time)) {
    return std::nullopt;
  }
  return stat;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Calls `visit` with every number that names an entry of `path` (/proc, or a
// process's task directory) until it returns false; false if it did.
bool each_numbered_entry(const char* path, const std::function<bool(pid_t)>& visit) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path));
  if (!dir) return true;
  while (dirent* entry = ::readdir(dir.get())) {
    pid_t number = 0;
    const char* name = entry->d_name;
    auto [end, error] = std::from_chars(name, name + std::strlen(name), number);
    if (error != std::errc{} || *end != '\0' || number <= 0) continue;
    if (!visit(number)) return false;
  }
  return true;
}

// Stopped, gone, or in uninterruptible sleep. A thread leaves that sleep only
// through the kernel's signal check, where its pending SIGSTOP holds it; and
// the parent of a vfork() child sleeps there until the child, which the walk
// finds and ends too, execs or ends: waiting for it to stop would never end.
bool is_still_state(char state) {
  switch (state) {
    case 'T': case 't': case 'Z': case 'X': case 'x': case 'D': return true;
    default: return false;
  }
}

}  // namespace

bool read_text(const char* path, std::string& text) {
  common::UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  char buffer[1024];
  ssize_t n = ::read(file.get(), buffer, sizeof buffer);
  if (n <= 0) return false;
  text.assign(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<ProcStat> read_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  return read_stat_file(path, pid);
}

std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> processes;
  each_numbered_entry("/proc", [&](pid_t pid) {
    if (auto stat = read_stat(pid)) processes.push_back(*stat);
    return true;
  });
  return processes;
}

bool every_thread_still(pid_t pid) {
  char tasks[64];
  std::snprintf(tasks, sizeof tasks, "/proc/%d/task", static_cast<int>(pid));
  return each_numbered_entry(tasks, [&](pid_t tid) {
    char path[96];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid), static_cast<int>(tid));
    auto stat = read_stat_file(path, tid);
    return !stat || is_still_state(stat->state);
  });
}

}  // namespace taskkill::posix
