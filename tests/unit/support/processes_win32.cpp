/*
 * Starts, finds, suspends and ends real Windows processes for tests, holding those it must watch
 * by handle, since a pid may be reused once its process is gone. Tree starts a chain of processes,
 * waits on a pipe until they have reported, then finds each one through children_of, which reads a
 * system snapshot and filters out stale parent links. Daemon runs a broker in its own home
 * directory and ends it in its destructor, while run and status_of start a program and return its
 * exit code and output.
 */
#include "support/processes_win32.hpp"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "common/environment.hpp"
#include "common/text.hpp"
#include "common/wide.hpp"
#include "harness/readiness/readiness.hpp"

namespace win32_test {

namespace {

// When the executable's path cannot be had this is empty, and program() then gives the bare file
// name.
std::filesystem::path bin_directory() { return common::executable_path().value_or(std::filesystem::path()).parent_path(); }

// Joins the two 32-bit halves into one number that can be compared: high 1 and low 5 give
// 4294967301. Zero on failure is earlier than any real time, so children_of leaves out a child
// whose time it cannot read next to a parent whose time it can.
std::uint64_t creation_time(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

std::string program(const wchar_t* file_name) { return common::narrow((bin_directory() / file_name).native()); }

UniqueHandle inheritable_null() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return UniqueHandle(CreateFileW(L"\\\\.\\NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr));
}

// The handles are only copied into the structure, not owned by it, so the caller must keep them
// open until CreateProcessW has returned.
STARTUPINFOW with_standard_handles(HANDLE input, HANDLE output, HANDLE error) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  return startup;
}

// Each right has its user: SYNCHRONIZE for the waits, PROCESS_TERMINATE for ~Member, and the
// limited query for creation_time.
UniqueHandle open_process(Pid pid) {
  return UniqueHandle(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
}

bool has_ended(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// The timeout must not be negative: -1 ms would turn into 0xFFFFFFFF, which is INFINITE.
bool ends_within(HANDLE process, std::chrono::milliseconds timeout) {
  return WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

std::vector<Listed> children_of(Pid parent) {
  std::vector<Listed> children;
  // Held until the function returns, so the parent's pid cannot pass to another process during the
  // scan.
  const UniqueHandle parent_process = open_process(parent);
  if (!parent_process) return children;
  const std::uint64_t parent_created = creation_time(parent_process.get());
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != parent || entry.th32ProcessID == parent) continue;
    const UniqueHandle child = open_process(entry.th32ProcessID);
    // Windows keeps the parent pid of a process after that parent has ended, so an orphan can seem
    // to belong to a newer process with the same pid. An orphan created at time 20 is no child of
    // a parent created at 50. The snapshot may also list a process that has ended since.
    if (child && !has_ended(child.get()) && creation_time(child.get()) >= parent_created) {
      children.push_back({entry.th32ProcessID, entry.szExeFile});
    }
  }
  return children;
}

void set_suspended(Pid pid, bool suspended) {
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    // A thread snapshot covers the whole system, whatever pid it is given, so the owner has to be
    // checked here.
    if (entry.th32OwnerProcessID != pid) continue;
    const UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    if (!thread) continue;
    // Windows counts suspensions per thread: a process suspended twice runs again only after two
    // resumes.
    if (suspended) {
      SuspendThread(thread.get());
    } else {
      ResumeThread(thread.get());
    }
  }
}

Tree::Tree(int levels) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) throw std::runtime_error("CreatePipe");
  UniqueHandle reader(read_end);
  UniqueHandle writer(write_end);
  // CreatePipe made both ends inheritable, but the children need only the write end.
  SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
  const UniqueHandle null = inheritable_null();

  const std::wstring exe = common::widen(program(L"win32_tree.exe"));
  // The quotes keep a path with spaces in one piece. The string must be writable, as
  // CreateProcessW may modify its command line.
  std::wstring command_line = L"\"" + exe + L"\" " + std::to_wstring(levels);
  STARTUPINFOW startup = with_standard_handles(null.get(), writer.get(), null.get());
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &info)) {
    // In the tree's one form of error report, which cmake/wine-run reads.
    throw std::runtime_error(common::Error::last_os_error("CreateProcessW win32_tree.exe").describe());
  }
  CloseHandle(info.hThread);
  // From here on a throw from the constructor still ends the root, because members_ is already
  // built and is destroyed with its elements.
  members_.emplace_back(info.dwProcessId, UniqueHandle(info.hProcess));
  // While the test held a write end of its own, ReadFile would never see the end of the pipe, even
  // with every member dead.
  writer.reset();

  // Each member writes its pid once its own child is started, or the error
  // that kept it from starting its child: then no more will come, while the
  // members above it keep the pipe open.
  std::string text;
  std::vector<Pid> reported;
  std::string errors;
  while (reported.size() < static_cast<std::size_t>(levels) + 1 && errors.empty()) {
    char buffer[256];
    DWORD got = 0;
    if (!ReadFile(reader.get(), buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    // A read can stop in the middle of a line, so the rest waits in text: "41" followed by "20\n"
    // is the one pid 4120.
    text.append(buffer, got);
    for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
      const std::string line = text.substr(0, end);
      if (!line.empty() && line.front() >= '0' && line.front() <= '9') {
        reported.push_back(static_cast<Pid>(std::stoul(line)));
      } else {
        errors += "; " + line;
      }
    }
  }
  // The chain in order: each member's child is the one member whose parent it is.
  for (std::size_t level = 1; level <= static_cast<std::size_t>(levels); ++level) {
    for (const Listed& child : children_of(members_.back().pid)) {
      if (child.exe == L"win32_tree.exe") {
        // The chain grows at its tail, so the next level searches below this process. If a level
        // finds no child, members_ stays short and the count check at the end throws.
        members_.emplace_back(child.pid, open_process(child.pid));
        break;
      }
    }
  }
  for (const Member& member : members_) {
    for (const Listed& child : children_of(member.pid)) {
      if (child.exe != L"win32_tree.exe") companions_.emplace_back(child.pid, open_process(child.pid));
    }
  }
  if (reported.size() != members_.size()) {
    throw std::runtime_error("the tree of " + std::to_string(levels + 1) + " processes did not come up" + errors);
  }
}

Tree::Member::~Member() {
  if (process && !has_ended(process.get())) {
    TerminateProcess(process.get(), 1);
    // TerminateProcess returns before the process has ended, so wait up to five seconds for it to
    // be gone.
    WaitForSingleObject(process.get(), 5000);
  }
}

// Throws only when the run itself fails; a nonzero exit code is an ordinary result for the caller
// to check.
Output run(const std::string& program, std::vector<std::string> args, std::vector<harness::EnvVar> env_set) {
  const auto result = harness::run_to_completion(harness::Command{program, std::move(args), std::move(env_set)});
  if (!result) throw std::runtime_error("run " + program + ": " + result.error().describe());
  return Output{result->exit_code, result->out, result->err};
}

Daemon::Daemon(const std::string& home_name)
    : home_(harness::HomeDirectory::create().value()),
      home_path_(home_name.empty() ? home_.path() : home_.path() / common::widen(home_name)) {
  // With no home_name the directory exists already, which create_directory does not treat as an
  // error.
  std::filesystem::create_directory(home_path_);
  // Started here and not in the initializer list, because the directory named by KYR_HOME has to
  // exist first.
  broker_ = harness::start_inherited(harness::Command{program(L"kyr.exe"),
                                                      {"daemon", "run"},
                                                      {{"KYR_HOME", common::narrow(home_path_.native())}}})
                .value();
}

// The body runs before the members are destroyed, so the broker is awaited while home_ still
// exists.
Daemon::~Daemon() {
  // The brains go with the broker: they belong to its job.
  (void)broker_.terminate();
  (void)broker_.wait_for_exit();
}

std::optional<Pid> Daemon::wait_for_brain(Pid old) {
  return harness::wait_for_new_brain_pid(home() / "brain.ready", old, 30s);
}

Output status_of(const std::filesystem::path& home) {
  return run(program(L"kyr.exe"), {"daemon", "status"}, {{"KYR_HOME", common::path_to_utf8(home)}});
}

Output Daemon::status() const { return status_of(home()); }

// The newline in the prefix makes the first line match exactly, while further lines may follow it.
bool says_running(const Output& status) {
  return status.exit_code == 0 && status.out.starts_with("daemon: running\n");
}

}  // namespace win32_test
