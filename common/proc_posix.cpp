// Reading /proc.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "common/proc_posix.hpp"
#include "common/unique_fd.hpp"

namespace common::proc {

// "pid (comm) state ppid ... flags(9th) ... starttime(22nd) ...". The command
// name may hold spaces and parentheses, so fields count from the last ')'.
std::optional<ProcStat> parse_stat(std::string_view text, pid_t pid) {
  std::size_t close = text.rfind(')');
  // The state letter sits two places after the last ')'. In "42 (a) b) S 1 ..." that parenthesis
  // is at index 8 and the S at 10; text that ends before such a letter is refused.
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  ProcStat stat;
  stat.pid = pid;
  std::vector<std::string_view> fields;  // from field 3 (state) on
  std::string_view rest = text;
  rest.remove_prefix(close + 2);
  // Twenty fields reach from field 3 to field 22, the last one needed; whatever follows is left
  // unsplit.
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
  // An index here is the field number less 3, so flags (9th) is fields[6] and starttime (22nd) is
  // fields[19]. One field that is no number or overflows its member discards the whole result, so
  // callers never see a half-filled ProcStat.
  if (!number(fields[1], stat.ppid) || !number(fields[2], stat.pgrp) || !number(fields[3], stat.session) || !number(fields[6], stat.flags) || !number(fields[19], stat.start_time)) {
    return std::nullopt;
  }
  return stat;
}

// An unreadable file and an unparsable one both come back as nullopt; look_up_stat is the variant
// that tells such cases apart.
std::optional<ProcStat> read_stat_file(const char* path, pid_t pid) {
  std::string text;
  if (!read_text(path, text)) return std::nullopt;
  return parse_stat(text, pid);
}

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Calls `visit` with every number that names an entry of `path` (/proc, or a
// process's task directory) until it returns false; false if it did.
}  // namespace

bool each_numbered_entry(const char* path, const std::function<bool(pid_t)>& visit) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path));
  // A directory that cannot be opened counts as one without entries, so the walk reports true, as
  // if it had run to its end. For /proc this covers a process that ended meanwhile or whose fd
  // directory is closed to us.
  if (!dir) return true;
  while (dirent* entry = ::readdir(dir.get())) {
    pid_t number = 0;
    const char* name = entry->d_name;
    auto [end, error] = std::from_chars(name, name + std::strlen(name), number);
    // The whole name has to be digits: "1234" is visited, while "self" fails to parse and "12ab"
    // stops at the 'a'.
    if (error != std::errc{} || *end != '\0' || number <= 0) continue;
    if (!visit(number)) return false;
  }
  return true;
}

namespace {

// An interrupted open or read is tried again: it says nothing of the file.
int open_retrying(const char* path) {
  int fd;
  do fd = ::open(path, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t read_retrying(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do n = ::read(fd, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

// Makes a single read, so content past 1024 bytes is cut off. An empty file counts as a failure,
// and on failure `text` keeps what it held, which describe_process relies on.
bool read_text(const char* path, std::string& text) {
  common::UniqueFd file(open_retrying(path));
  if (!file) return false;
  char buffer[1024];
  ssize_t n = read_retrying(file.get(), buffer, sizeof buffer);
  if (n <= 0) return false;
  text.assign(buffer, static_cast<std::size_t>(n));
  return true;
}

// Keeps three outcomes apart: a parsed stat, nullopt when the process is gone, and an error when
// its state could not be learned, for instance because of a descriptor limit.
std::expected<std::optional<ProcStat>, Error> look_up_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  // ENOENT: no such process; ESRCH: it ended between the open and the read.
  auto no_process = [] { return errno == ENOENT || errno == ESRCH; };
  common::UniqueFd file(open_retrying(path));
  if (!file) {
    // no_process looks at errno, so it has to run straight after the failed call, before anything
    // else can change the code.
    if (no_process()) return std::nullopt;
    return std::unexpected(Error::last_os_error([&] { return std::string("open ") + path; }));
  }
  char buffer[1024];
  const ssize_t n = read_retrying(file.get(), buffer, sizeof buffer);
  if (n < 0) {
    if (no_process()) return std::nullopt;
    return std::unexpected(Error::last_os_error([&] { return std::string("read ") + path; }));
  }
  // An ended process may leave an empty file behind.
  if (n == 0) return std::nullopt;
  std::optional<ProcStat> stat = parse_stat(std::string_view(buffer, static_cast<std::size_t>(n)), pid);
  // Text that arrived but does not parse is an error, not nullopt, which would claim that the
  // process has ended.
  if (!stat) return std::unexpected(Error::from_os(EPROTO, std::string("parse ") + path));
  return stat;
}

std::optional<ProcStat> read_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  return read_stat_file(path, pid);
}

std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> processes;
  each_numbered_entry("/proc", [&](pid_t pid) {
    // The list is no atomic snapshot: a process that ends between the directory read and this one
    // is left out, and the walk goes on.
    if (auto stat = read_stat(pid)) processes.push_back(*stat);
    return true;
  });
  return processes;
}

std::string describe_process(pid_t pid) {
  constexpr std::size_t shown = 80;
  std::string text;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
  if (read_text(path, text)) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The kernel separates the arguments with NUL bytes, so "sleep", NUL, "5", NUL first loses its
    // trailing NUL and then becomes "sleep 5".
    for (char& c : text) {
      if (c == '\0') c = ' ';
    }
  }
  // Kernel threads and zombies have an empty cmdline, so the short name from comm stands in. If
  // that cannot be read either, the result is just "pid N".
  if (text.empty()) {
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    if (read_text(path, text) && !text.empty() && text.back() == '\n') text.pop_back();
  }
  if (text.size() > shown) text = text.substr(0, shown) + "...";
  return "pid " + std::to_string(pid) + (text.empty() ? "" : " (" + text + ")");
}

std::vector<pid_t> pipe_holders(unsigned long long inode) {
  // This is the text that a /proc fd link to a pipe resolves to, such as "pipe:[5123]" for inode
  // 5123, so holders are found by comparing strings.
  const std::string wanted = "pipe:[" + std::to_string(inode) + "]";
  const pid_t self = ::getpid();
  std::vector<pid_t> holders;
  each_numbered_entry("/proc", [&](pid_t pid) {
    if (pid == self) return true;
    char fds[64];
    std::snprintf(fds, sizeof fds, "/proc/%d/fd", static_cast<int>(pid));
    each_numbered_entry(fds, [&](pid_t fd) {
      char link[96];
      std::snprintf(link, sizeof link, "/proc/%d/fd/%d", static_cast<int>(pid), static_cast<int>(fd));
      char target[64];
      const ssize_t n = ::readlink(link, target, sizeof target);
      // readlink adds no terminating NUL, so the view takes its length from n. A longer target cut
      // at 64 bytes cannot match, as the wanted text is far shorter.
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
        holders.push_back(pid);
        // Ends only the walk over this process's descriptors, so a pid is listed once even if it
        // holds the pipe several times; the outer walk continues with the next process.
        return false;
      }
      return true;
    });
    return true;
  });
  return holders;
}

}  // namespace common::proc
