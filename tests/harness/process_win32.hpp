#pragma once

// Windows only: what the process layer (process_win32.cpp) shares with the
// files split from it: finding the program (program_search_win32.cpp), the
// child's environment block (environment_block_win32.cpp), the pipes that
// capture its output (pipes_win32.cpp) and the child's tree (lineage_win32.cpp).

#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "harness/command.hpp"
#include "harness/process.hpp"
#include "harness/run_bounds.hpp"

namespace harness {

// The failed call, and what it was made on.
inline Error last_error(const char* call) { return Error::last_os_error(call); }
inline Error last_error(const char* call, const std::filesystem::path& subject) {
  return Error::last_os_error([&] { return std::string(call) + " " + common::path_to_utf8(subject); });
}
inline Error last_error(const char* call, DWORD pid) {
  return Error::last_os_error([&] { return std::string(call) + " " + std::to_string(pid); });
}

// Serialises the creation of children across every thread of the program:
// held by whoever makes an inheritable handle, from its making until the
// child that is to inherit it has been created and the handle closed.
std::mutex& child_creation_lock();

inline SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

// start_inherited, with the child in `job` (null: none) from before its first
// instruction; where jobs cannot nest, it runs outside it.
std::expected<StartedProcess, Error> start_inherited_in_job(const Command& command, HANDLE job);

// --- finding the program (program_search_win32.cpp) ---------------------------

std::filesystem::path long_path_form(const std::filesystem::path& path);
std::expected<std::filesystem::path, Error> resolve_program(const std::string& name);

// --- environment (environment_block_win32.cpp) ----------------------------------

int compare_names_ordinal_ignore_case(std::wstring_view a, std::wstring_view b);
std::expected<std::vector<WideEnvVar>, Error> current_environment();
std::vector<WideEnvVar> widened(const std::vector<EnvVar>& vars);
std::wstring environment_block(const std::vector<WideEnvVar>& vars);

// --- capture pipes (pipes_win32.cpp) ---------------------------------------------

// A pipe for one captured stream. Anonymous pipes cannot be read with
// overlapped I/O, so each is a named pipe with a random name of its own that
// only our user may open: our read end overlapped and not inheritable, the
// child's write end synchronous, as a child expects its standard handles to
// be, and inheritable.
struct CapturePipe {
  common::UniqueHandle read_end;
  common::UniqueHandle write_end;
};

std::expected<CapturePipe, Error> make_capture_pipe();

// A child being run to completion: its process, the job it was put in, and
// our read ends of its pipes.
struct RunningChild {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE job = nullptr;  // null: it runs outside a job of ours (process_win32.cpp says when)
  HANDLE out_pipe = nullptr;
  HANDLE err_pipe = nullptr;
};

struct Drained {
  KeptText out;
  KeptText err;
  bool ended_at_limit = false;
  std::vector<std::string> holding_output;
};

// Reads both pipes at the same time, so that a child filling one while we
// would wait on the other cannot stall, until both are at their end and the
// child has ended; or, at the time limit, ends the child with its job and
// goes on; or, once the output's grace after the child's end runs out, names
// the processes left of its job and stops. The child's handle keeps its pid
// ours throughout.
std::expected<Drained, Error> drain_within(const RunningChild& child, const RunLimits& limits);

// Ends the child with everything in its job; without a job, the child alone.
void end_with_its_job(const RunningChild& child);

// --- the child's tree (lineage_win32.cpp) -----------------------------------------

// When the process was created, in FILETIME units; nothing when it cannot be read.
std::optional<std::uint64_t> creation_time(HANDLE process);

// How the running process `pid` stands to `ancestor`, a process of ours
// created at `ancestor_created`: the toolhelp parent chain from `pid` up to
// it, each parent created no later than its child. Never Lineage::itself.
Lineage lineage_below(DWORD pid, DWORD ancestor, std::uint64_t ancestor_created);

// "pid 4242 (win32_child.exe)" for each process still running of the child's
// job; without a job, of those below the child by their parent chain.
std::vector<std::string> processes_left(const RunningChild& child);

// A process still running in a job, as processes_left describes it.
struct JobMember {
  DWORD pid = 0;
  std::string description;  // "pid 4242 (win32_child.exe)"
};
// The running members of the job but `except`, each checked, while held
// open, to be in the job still (so that no pid reused since is among them).
std::vector<JobMember> running_in_job(HANDLE job, DWORD except);

}  // namespace harness
