// brain_split_guardian.exe: ends what a brain_split run started when the run
// is ended without a say (guardian_link.hpp): TerminateProcess, Task Manager, and
// under Wine SIGTERM or SIGHUP. The run starts it with the read end of a pipe
// as its standard input; it starts itself once more, detached from the
// console and in a process group of its own, and ends, so that the guardian
// proper has no live parent in the run's tree, no console to be closed with
// and no Ctrl-C to share.
//
// What it is told, one line each (UTF-8):
//   P <pid> <creation time>   the run itself, first
//   D <pid> <creation time>   a daemon, to end with its tree
//   R <pid> <creation time>   a run to completion in flight, likewise
//   r <pid>                   that run has ended
//   H <path>                  a home, to remove
//   h <path>                  that home is removed
//   E                         the run's own clean-up is done
// A pid counts only while its creation time is the one told: a pid used
// again since is never ended.
//
// Most of it ends by itself the moment the run ends: each daemon and each run
// in flight is in a job of the run's that ends what it holds once the run's
// handle on it closes. The guardian gives that a moment, then ends what is
// left with its tree: what it was told of, and every child the run had
// started (a process the run created but had not yet put in its job, or told
// the guardian of, when it was ended). Then it removes the homes.

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.hpp"
#include "common/error.hpp"
#include "common/process_win32.hpp"
#include "common/remove_tree.hpp"
#include "common/taskkill_run.hpp"
#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "common/wide.hpp"
#include "harness/cleanup/guardian_protocol.hpp"

namespace {

namespace protocol = harness::guardian::protocol;
using common::UniqueHandle;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr wchar_t proper_flag[] = L"--proper";

struct Known {
  DWORD run = 0;
  std::uint64_t run_created = 0;
  std::map<DWORD, std::uint64_t> processes;  // pid -> creation time
  std::set<std::string> homes;
};

// Its own failures only, on the error output the run gave it.
void say(const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The process, if the pid still names the one we were told of.
UniqueHandle open_known(DWORD pid, std::uint64_t created) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (process && common::creation_time(process.get()).value_or(0) != created) process.reset();
  return process;
}

// A known process that still runs, held open: its pid stays its own.
struct Target {
  DWORD pid;
  UniqueHandle process;
};

// What it was told of, and the run's own children, created after the run
// (so that a pid used again since is not among them).
std::vector<Target> still_running(const Known& known) {
  std::vector<Target> targets;
  auto add = [&](DWORD pid, std::uint64_t created) {
    for (const Target& target : targets) {
      if (target.pid == pid) return;
    }
    if (UniqueHandle process = open_known(pid, created)) {
      if (WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) targets.push_back(Target{pid, std::move(process)});
    }
  };
  for (const auto& [pid, created] : known.processes) add(pid, created);
  if (known.run == 0) return targets;
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != known.run || entry.th32ProcessID == GetCurrentProcessId()) continue;
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    const std::uint64_t created = process ? common::creation_time(process.get()).value_or(0) : 0;
    if (created >= known.run_created) add(entry.th32ProcessID, created);
  }
  return targets;
}

// Waits until each has ended or the deadline has passed.
void wait_for(const std::vector<Target>& targets, Clock::time_point deadline) {
  for (const Target& target : targets) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    WaitForSingleObject(target.process.get(), static_cast<DWORD>(left > 0 ? left : 0));
  }
}

std::wstring own_directory() {
  auto self = common::executable_path();
  return self ? self->parent_path().wstring() : std::wstring();
}

// Its tree, by the taskkill beside us (the run's own); the process itself
// goes at once, whatever becomes of the tree kill. The target's handle,
// held open, keeps its pid from being used again meanwhile.
std::optional<common::TaskkillRun> start_tree_kill(const Target& target) {
  auto killer = common::TaskkillRun::start(own_directory(), target.pid);
  if (!killer) say("brain_split_guardian: tree kill of pid " + std::to_string(target.pid) + ": " + killer.error().describe());
  TerminateProcess(target.process.get(), 1);
  if (!killer) return std::nullopt;
  return std::move(*killer);
}

void end_everything(const Known& known) {
  const auto start = Clock::now();
  std::vector<Target> targets = still_running(known);
  wait_for(targets, start + 300ms);
  std::vector<Target> left;
  for (Target& target : targets) {
    if (WaitForSingleObject(target.process.get(), 0) == WAIT_TIMEOUT) left.push_back(std::move(target));
  }
  // All trees at once: each tree kill takes a process start.
  std::vector<common::TaskkillRun> killers;
  for (const Target& target : left) {
    if (auto killer = start_tree_kill(target)) killers.push_back(std::move(*killer));
  }
  const auto deadline = start + 2s;
  for (common::TaskkillRun& killer : killers) (void)killer.finish_by(deadline);
  wait_for(left, deadline);
  // A file may stay busy a moment while a terminated process is torn down.
  for (const std::string& home : known.homes) (void)common::remove_tree_within(common::path_from_utf8(home), 1s);
}

void take(Known& known, const std::string& line) {
  if (line.size() < 1) return;
  const char kind = line[0];
  const std::string rest = line.size() > 2 ? line.substr(2) : std::string();
  std::istringstream fields(rest);
  DWORD pid = 0;
  std::uint64_t created = 0;
  switch (kind) {
    case protocol::run_itself:
      if (fields >> pid >> created) {
        known.run = pid;
        known.run_created = created;
      }
      break;
    case protocol::daemon:
    case protocol::run:
      if (fields >> pid >> created) known.processes[pid] = created;
      break;
    case protocol::run_done:
      if (fields >> pid) known.processes.erase(pid);
      break;
    case protocol::home:
      known.homes.insert(rest);
      break;
    case protocol::home_gone:
      known.homes.erase(rest);
      break;
    default:
      break;
  }
}

// The guardian proper: reads until the run says it is done (exit at once),
// or until the pipe breaks, which it does however the run ends.
int guard(HANDLE channel) {
  Known known;
  std::string pending;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(channel, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    pending.append(buffer, got);
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == std::string(1, protocol::dismissed)) return 0;
      take(known, line);
    }
  }
  end_everything(known);
  return 0;
}

// The first start: starts the guardian proper with the same standard input,
// detached, and ends.
int hand_over() {
  auto self = common::executable_path();
  if (!self) return 1;
  std::wstring command = L"\"" + self->wstring() + L"\" " + proper_flag;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION info{};
  // Out of a job the run may be in, where the job allows it; else in it.
  BOOL started = CreateProcessW(self->c_str(), command.data(), nullptr, nullptr, TRUE,
                                flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &info);
  if (!started) {
    started = CreateProcessW(self->c_str(), command.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                             &startup, &info);
  }
  if (!started) {
    say("brain_split_guardian: " + common::Error::last_os_error("CreateProcessW").describe());
    return 1;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]) == proper_flag) return guard(GetStdHandle(STD_INPUT_HANDLE));
  return hand_over();
}
