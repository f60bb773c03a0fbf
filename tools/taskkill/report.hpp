#pragma once

// What became of each process that one /PID value named, and taskkill's
// report of it: the lines, the stream each goes to, the exit status. The OS
// layer (tree_kill.hpp) decides the outcomes; the words are decided here, the
// same for every platform. Portable: no OS calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taskkill {

enum class Fate {
  ended,       // signalled (POSIX) or terminated
  not_found,   // no such process: the whole report of that /PID value
  critical,    // must never be ended: sent nothing
  itself,      // taskkill's own process
  not_forced,  // Windows: a console program is ended with /F only
  failed,      // the OS refused; `reason` says why
};

struct Outcome {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent;  // shown beside the pid in the report of a tree
  Fate fate = Fate::ended;
  std::string reason;  // for `failed`: why, in the OS's words
};

struct ReportLine {
  bool error = false;  // stderr; stdout otherwise
  std::string text;    // without the line end (an ERROR may span two lines)
};

// The report of one /PID value, written `as_written`, whose outcomes come in
// the order they are reported (a tree's descendants first, its root last, as
// Windows reports one). `force` is /F.
std::vector<ReportLine> report_lines(const std::vector<Outcome>& outcomes, std::string_view as_written, bool force);

// exit_not_found for a process not found, exit_failure when any process was
// not ended, exit_success otherwise.
int exit_status(const std::vector<Outcome>& outcomes);

}  // namespace taskkill
