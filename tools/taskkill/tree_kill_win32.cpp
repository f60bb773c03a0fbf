// Tree kill on Windows, for Wine, whose own taskkill rejects /T: descendants
// are found in Toolhelp snapshots by parent pid. Every process is held by a
// handle from the moment it is found, so its pid cannot pass to another
// process while we work on it. Nothing is ever suspended.
//
// As Windows' own taskkill does, ours refuses the idle process (pid 0) and the
// system process (pid 4); and, since a pid comes from wherever the caller read
// it, every ancestor of taskkill, whoever asked for the kill among them. A
// tree walk does not go below a refused process.
//
// Without /F, Windows asks a process to close through its top-level windows;
// a console program has none, and Windows refuses it: "This process can only
// be terminated forcefully". Ours refuses every process that way. The
// processes it is for are console programs; and looking for windows would
// load user32, on which Wine starts its desktop process, which then outlives
// us holding our output pipes, so that whoever reads them waits for ever.

#include <windows.h>
#include <tlhelp32.h>

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/process_win32.hpp"
#include "common/unique_handle.hpp"
#include "tools/taskkill/options.hpp"
#include "tools/taskkill/tree_kill.hpp"

namespace taskkill {

namespace {

using common::UniqueHandle;

constexpr DWORD member_access = PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
// How long a terminated process may take to be gone before the next search
// for children it may have started; termination is asynchronous.
constexpr DWORD end_patience_ms = 5000;

std::uint64_t ticks_of(FILETIME time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Precise: the coarse clock may lag behind the creation time of a process
// that started just before it was read.
std::uint64_t system_time_now() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return ticks_of(now);
}

bool has_ended(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

struct Member {
  DWORD pid = 0;
  std::optional<DWORD> parent;  // for a descendant: the member it was found under
  UniqueHandle process;
  std::uint64_t created = 0;
  DWORD outcome = ERROR_SUCCESS;  // of terminating it
  bool refused = false;           // critical: never terminated, nothing looked for under it
  std::string unsearched;         // why its children could not be looked for
};

struct Listed {
  DWORD pid;
  DWORD parent;
};

// Every process there is, with its parent's pid, and the system time right
// after the list was taken; an error when no list could be taken, which must
// not read as a list without our ancestors or the tree's members.
std::expected<std::vector<Listed>, common::Error> list_processes(std::uint64_t& taken) {
  std::vector<Listed> listed;
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  taken = system_time_now();
  if (!snapshot) return std::unexpected(common::Error::last_os_error("CreateToolhelp32Snapshot"));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  BOOL more = Process32FirstW(snapshot.get(), &entry);
  for (; more; more = Process32NextW(snapshot.get(), &entry)) {
    listed.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
  }
  if (GetLastError() != ERROR_NO_MORE_FILES) return std::unexpected(common::Error::last_os_error("Process32NextW"));
  return listed;
}

bool is_system_pid(DWORD pid) { return pid == 0 || pid == 4; }

std::optional<DWORD> listed_parent(const std::vector<Listed>& listed, DWORD pid) {
  for (const Listed& entry : listed) {
    if (entry.pid == pid) return entry.parent;
  }
  return std::nullopt;
}

// The ancestors of taskkill, each known by its creation time too, so that a
// process that took over the pid of one that ended is not taken for it.
class Untouchable {
 public:
  explicit Untouchable(const std::vector<Listed>& listed) {
    DWORD child = GetCurrentProcessId();
    std::optional<std::uint64_t> child_created = common::creation_time(GetCurrentProcess());
    if (!child_created) failure_ = common::Error::last_os_error("GetProcessTimes of taskkill");
    while (child_created && ancestors_.size() < listed.size()) {
      const std::optional<DWORD> parent = listed_parent(listed, child);
      if (!parent || is_system_pid(*parent) || *parent == child) return;
      const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *parent));
      // A parent that ended has no process to open; one that is there and
      // cannot be read may be an ancestor: nothing is proved then.
      if (!process && GetLastError() != ERROR_INVALID_PARAMETER) {
        failure_ = common::Error::last_os_error([&] { return "OpenProcess " + std::to_string(*parent); });
        return;
      }
      const std::optional<std::uint64_t> created = process ? common::creation_time(process.get()) : std::nullopt;
      if (process && !created) {
        failure_ = common::Error::last_os_error([&] { return "GetProcessTimes " + std::to_string(*parent); });
        return;
      }
      // A "parent" created after its child has only inherited the pid of the
      // real one, which has ended, and so have the rest of the chain.
      if (!created || *created > *child_created) return;
      ancestors_.push_back({*parent, *created});
      child = *parent;
      child_created = created;
    }
  }

  // Why the ancestors are not known; then nothing may be ended.
  const std::optional<common::Error>& failure() const { return failure_; }

  bool covers(DWORD pid, std::uint64_t created) const {
    if (is_system_pid(pid)) return true;
    for (const Ancestor& ancestor : ancestors_) {
      if (ancestor.pid == pid && ancestor.created == created) return true;
    }
    return false;
  }

 private:
  struct Ancestor {
    DWORD pid;
    std::uint64_t created;
  };
  std::vector<Ancestor> ancestors_;
  std::optional<common::Error> failure_;
};

// The process `seen` as a child of `parent`, or nothing when it is not that.
// Pids are reused quickly (on Wine at once): a parent pid names the parent
// only when the child was created after it, since a child of an earlier
// holder of that pid is older than the current holder; and a process created
// after the list was taken has only inherited the pid of the one listed.
std::optional<Member> hold_child(const Listed& seen, const Member& parent, std::uint64_t taken) {
  UniqueHandle process(OpenProcess(member_access, FALSE, seen.pid));
  if (!process) return std::nullopt;
  const std::optional<std::uint64_t> created = common::creation_time(process.get());
  if (!created || *created < parent.created || *created > taken) return std::nullopt;
  return Member{seen.pid, parent.pid, std::move(process), *created};
}

// Adds every descendant of the members that the list shows and that is not
// known yet; gives the index of the first one added.
std::size_t add_descendants(std::vector<Member>& members, const std::vector<Listed>& listed, std::uint64_t taken,
                            const Untouchable& untouchable) {
  const std::size_t first_new = members.size();
  std::unordered_map<DWORD, std::size_t> index;
  for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].pid, i);
  const DWORD self = GetCurrentProcessId();
  // A child may stand in the list before its parent: go over it until nothing is added.
  for (bool added = true; added;) {
    added = false;
    for (const Listed& entry : listed) {
      if (entry.pid == self || entry.pid == entry.parent || index.contains(entry.pid)) continue;
      const auto parent = index.find(entry.parent);
      if (parent == index.end() || members[parent->second].refused) continue;
      if (auto member = hold_child(entry, members[parent->second], taken)) {
        member->refused = untouchable.covers(member->pid, member->created);
        index.emplace(entry.pid, members.size());
        members.push_back(std::move(*member));
        added = true;
      }
    }
  }
  return first_new;
}

// The tree could not be searched further: what may have children unfound
// is reported as not ended, with the failed call. Terminated members stay
// terminated; their children, if any, were out of reach.
void fail_unsearched(std::vector<Member>& members, const common::Error& error) {
  for (Member& member : members) {
    if (!member.refused && member.outcome == ERROR_SUCCESS) member.unsearched = error.describe() + ".";
  }
}

void terminate(Member& member) {
  if (member.refused) return;
  // On Windows, terminating a process that has ended already is refused with
  // access denied; it is gone, which is all that was asked.
  if (TerminateProcess(member.process.get(), 1)) return;
  const DWORD code = GetLastError();
  if (!has_ended(member.process.get())) member.outcome = code;
}

// The tree, each member terminated as soon as it is found. Members are
// awaited before the next search: once ended, a process starts no more
// children, and the search after it finds every child it did start.
void terminate_tree(std::vector<Member>& members, const Untouchable& untouchable) {
  for (std::size_t first_new = 0; first_new < members.size();) {
    for (std::size_t i = first_new; i < members.size(); ++i) terminate(members[i]);
    for (std::size_t i = first_new; i < members.size(); ++i) {
      // Only what was terminated can end; a refusal or a failure would only cost the patience.
      if (!members[i].refused && members[i].outcome == ERROR_SUCCESS) {
        WaitForSingleObject(members[i].process.get(), end_patience_ms);
      }
    }
    std::uint64_t taken = 0;
    const auto listed = list_processes(taken);
    if (!listed) return fail_unsearched(members, listed.error());
    first_new = add_descendants(members, *listed, taken, untouchable);
  }
}

void find_tree(std::vector<Member>& members, const Untouchable& untouchable) {
  for (;;) {
    std::uint64_t taken = 0;
    const auto listed = list_processes(taken);
    if (!listed) return fail_unsearched(members, listed.error());
    if (add_descendants(members, *listed, taken, untouchable) == members.size()) return;
  }
}

// What became of a member, for the report. Without /F every process is
// refused, as Windows refuses a console program (see the top of this file).
Fate fate_of(const Member& member, bool force) {
  if (member.refused) return Fate::critical;
  if (!member.unsearched.empty()) return Fate::failed;
  if (!force) return Fate::not_forced;
  return member.outcome == ERROR_SUCCESS ? Fate::ended : Fate::failed;
}

// Descendants first, the root last, as Windows reports a tree; the parent is
// shown in the report of a tree only.
std::vector<Outcome> outcomes_of(const std::vector<Member>& members, bool force, bool tree) {
  std::vector<Outcome> outcomes;
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    const Fate fate = fate_of(*member, force);
    std::string reason = fate != Fate::failed         ? ""
                         : !member->unsearched.empty() ? member->unsearched
                                                       : common::os_error_text(static_cast<int>(member->outcome));
    outcomes.push_back({member->pid, tree ? member->parent : std::nullopt, fate, std::move(reason)});
  }
  return outcomes;
}

Ending alone(std::uint32_t pid, std::optional<DWORD> parent, Fate fate, std::string reason = {}) {
  return Ending{{Outcome{pid, parent, fate, std::move(reason)}}, nullptr};
}

}  // namespace

// Windows pids are 32-bit values: every one may name a process, 0 the idle process.
PidRange pid_range() { return PidRange{0, std::uint64_t{1} << 32}; }

Ending end_process(std::uint32_t pid, bool force, bool tree) {
  std::uint64_t taken = 0;
  const auto listing = list_processes(taken);
  if (!listing) return alone(pid, std::nullopt, Fate::failed, listing.error().describe() + ".");
  const std::vector<Listed>& listed = *listing;
  // Shown beside the root of a tree, as Windows does; nothing depends on it.
  const std::optional<DWORD> shown_parent = tree ? listed_parent(listed, pid) : std::nullopt;
  if (is_system_pid(pid)) return alone(pid, shown_parent, Fate::critical);
  UniqueHandle root(OpenProcess(member_access, FALSE, pid));
  if (!root) {
    if (GetLastError() == ERROR_ACCESS_DENIED) return alone(pid, std::nullopt, Fate::failed, "Access is denied.");
    return alone(pid, std::nullopt, Fate::not_found);
  }
  // An ended process stays until its last handle closes; for us it is gone.
  const std::optional<std::uint64_t> created = common::creation_time(root.get());
  if (!created || has_ended(root.get())) return alone(pid, std::nullopt, Fate::not_found);
  if (pid == GetCurrentProcessId()) return alone(pid, std::nullopt, Fate::itself);

  const Untouchable untouchable(listed);
  if (untouchable.failure()) return alone(pid, shown_parent, Fate::failed, untouchable.failure()->describe() + ".");
  std::vector<Member> members;
  members.push_back(Member{pid, shown_parent, std::move(root), *created});
  members.front().refused = untouchable.covers(pid, *created);
  if (members.front().refused) {
    // Nothing to do: reported as critical.
  } else if (tree && force) {
    terminate_tree(members, untouchable);
  } else if (tree) {
    find_tree(members, untouchable);
  } else if (force) {
    terminate(members.front());
  }
  return Ending{outcomes_of(members, force, tree), nullptr};
}

}  // namespace taskkill
