// A child's tree on Windows: the parent chain of the toolhelp snapshot, made
// safe against pids used again. A snapshot's parent pid is only a number: the
// parent it named may have ended and its pid gone to a later process. A
// parent is therefore believed only if it was created no later than its
// child; and a process is held open while it is judged, so that its own pid
// cannot pass to another meanwhile.

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process_win32.hpp"
#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "harness/process/process_win32.hpp"

namespace harness {

using common::UniqueHandle;

namespace {

constexpr DWORD query_access = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;

bool has_exited(HANDLE process) { return WaitForSingleObject(process, 0) != WAIT_TIMEOUT; }

// Every process running when it was taken, with its parent's pid and its image name.
class ProcessTable {
 public:
  ProcessTable() {
    const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
      entries_.push_back(entry);
    }
  }

  const std::vector<PROCESSENTRY32W>& entries() const { return entries_; }

  const PROCESSENTRY32W* find(DWORD pid) const {
    for (const PROCESSENTRY32W& entry : entries_) {
      if (entry.th32ProcessID == pid) return &entry;
    }
    return nullptr;
  }

 private:
  std::vector<PROCESSENTRY32W> entries_;
};

struct Ancestor {
  DWORD pid;
  std::uint64_t created;
};

// Climbs from `pid` (running, created at `created`) towards the ancestor.
// A parent that has ended, or that is younger than its child, breaks the
// chain: the child outlived its parent, or the pid went to another process.
Lineage climb(const ProcessTable& table, DWORD pid, std::uint64_t created, const Ancestor& ancestor) {
  // A chain longer than the table is a loop in a snapshot taken while the table changed.
  for (std::size_t steps = 0; steps <= table.entries().size(); ++steps) {
    const PROCESSENTRY32W* entry = table.find(pid);
    if (entry == nullptr) return Lineage::stranger;
    const DWORD parent_pid = entry->th32ParentProcessID;
    if (parent_pid == ancestor.pid) return ancestor.created <= created ? Lineage::descendant : Lineage::stranger;
    const UniqueHandle parent(OpenProcess(query_access, FALSE, parent_pid));
    if (!parent || has_exited(parent.get())) return Lineage::stranger;
    const std::optional<std::uint64_t> parent_created = common::creation_time(parent.get());
    if (!parent_created || *parent_created > created) return Lineage::stranger;
    pid = parent_pid;
    created = *parent_created;
  }
  return Lineage::stranger;
}

std::string described(DWORD pid, const std::wstring& image) {
  std::string text = "pid " + std::to_string(pid);
  if (!image.empty()) text += " (" + common::narrow(image) + ")";
  return text;
}

std::wstring image_name(HANDLE process) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(path.size());
    if (QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
      path.resize(size);
      return std::filesystem::path(path).filename().native();
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

// The pids in the job. More may join while we ask: ask again with room for them.
std::vector<DWORD> pids_in(HANDLE job) {
  std::vector<ULONG_PTR> buffer(64);  // the list's two counts take the first element
  for (;;) {
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
    const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(ULONG_PTR));
    if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, bytes, nullptr)) {
      return std::vector<DWORD>(list->ProcessIdList, list->ProcessIdList + list->NumberOfProcessIdsInList);
    }
    if (GetLastError() != ERROR_MORE_DATA) return {};
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, 1 + list->NumberOfAssignedProcesses + 16));
  }
}

std::vector<std::string> left_in_job(HANDLE job, DWORD child_pid) {
  std::vector<std::string> left;
  for (JobMember& member : running_in_job(job, child_pid)) left.push_back(std::move(member.description));
  return left;
}

std::vector<std::string> left_below(HANDLE child_process, DWORD child_pid) {
  std::vector<std::string> left;
  const std::optional<std::uint64_t> child_created = common::creation_time(child_process);
  if (!child_created) return left;
  const ProcessTable table;
  for (const PROCESSENTRY32W& entry : table.entries()) {
    if (entry.th32ProcessID == child_pid) continue;
    const UniqueHandle process(OpenProcess(query_access, FALSE, entry.th32ProcessID));
    if (!process || has_exited(process.get())) continue;
    const std::optional<std::uint64_t> created = common::creation_time(process.get());
    if (!created) continue;
    // The child has ended, but its handle keeps its pid from being used again.
    if (climb(table, entry.th32ProcessID, *created, Ancestor{child_pid, *child_created}) == Lineage::descendant) {
      left.push_back(described(entry.th32ProcessID, entry.szExeFile));
    }
  }
  return left;
}

}  // namespace

Lineage lineage_below(DWORD pid, DWORD ancestor, std::uint64_t ancestor_created) {
  // Opened before the snapshot is taken, so the snapshot's entry for the pid
  // is this process and no earlier one.
  const UniqueHandle target(OpenProcess(query_access, FALSE, pid));
  if (!target) {
    // ERROR_INVALID_PARAMETER: no process has the pid. Another refusal is a
    // process we may not look at, which is not one that we started.
    return GetLastError() == ERROR_INVALID_PARAMETER ? Lineage::gone : Lineage::stranger;
  }
  if (has_exited(target.get())) return Lineage::gone;
  const std::optional<std::uint64_t> created = common::creation_time(target.get());
  if (!created) return Lineage::stranger;
  return climb(ProcessTable(), pid, *created, Ancestor{ancestor, ancestor_created});
}

std::vector<JobMember> running_in_job(HANDLE job, DWORD except) {
  std::vector<JobMember> members;
  for (const DWORD pid : pids_in(job)) {
    if (pid == except) continue;
    // IsProcessInJob needs only the limited right on Windows, the full one on Wine.
    const UniqueHandle process(OpenProcess(query_access | PROCESS_QUERY_INFORMATION, FALSE, pid));
    BOOL in_job = FALSE;
    // Held open, and still in the job: the pid was not passed on since the list was made.
    if (!process || has_exited(process.get()) || !IsProcessInJob(process.get(), job, &in_job) || !in_job) continue;
    members.push_back(JobMember{pid, described(pid, image_name(process.get()))});
  }
  return members;
}

std::vector<std::string> processes_left(const process_system::Child& child) {
  return child.job ? left_in_job(as_handle(child.job), child.pid) : left_below(as_handle(child.process), child.pid);
}

}  // namespace harness
