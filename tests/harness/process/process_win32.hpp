#pragma once

// Windows only: what the process layer's calls (process_win32.cpp) share with
// the files split from them: finding the program (program_search_win32.cpp),
// the child's environment block (environment_block_win32.cpp), the pipes that
// capture its output (pipes_win32.cpp) and the child's tree (lineage_win32.cpp);
// and what the rest of the harness may do only on Windows.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "harness/process/command.hpp"
#include "harness/process/process.hpp"
#include "harness/process/process_system.hpp"

namespace harness {

// The failed call, and what it was made on.
inline Error last_error(const char* call) { return Error::last_os_error(call); }
inline Error last_error(const char* call, const std::filesystem::path& subject) {
  return Error::last_os_error([&] { return std::string(call) + " " + common::path_to_utf8(subject); });
}
inline Error last_error(const char* call, DWORD pid) {
  return Error::last_os_error([&] { return std::string(call) + " " + std::to_string(pid); });
}

using process_system::child_creation_lock;

// A handle as the process layer holds it, and back: a null handle is none.
inline process_system::NativeHandle owned(HANDLE handle) {
  return handle == nullptr ? process_system::NativeHandle()
                           : process_system::NativeHandle(reinterpret_cast<std::intptr_t>(handle));
}
inline HANDLE as_handle(const process_system::NativeHandle& handle) {
  return handle ? reinterpret_cast<HANDLE>(handle.get()) : nullptr;
}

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

// --- the child's tree (lineage_win32.cpp) -----------------------------------------

// How the running process `pid` stands to `ancestor`, a process of ours
// created at `ancestor_created`: the toolhelp parent chain from `pid` up to
// it, each parent created no later than its child. Never Lineage::itself.
Lineage lineage_below(DWORD pid, DWORD ancestor, std::uint64_t ancestor_created);

// "pid 4242 (win32_child.exe)" for each process still running of the child's
// job; without a job, of those below the child by their parent chain.
std::vector<std::string> processes_left(const process_system::Child& child);

// A process still running in a job, as processes_left describes it.
struct JobMember {
  DWORD pid = 0;
  std::string description;  // "pid 4242 (win32_child.exe)"
};
// The running members of the job but `except`, each checked, while held
// open, to be in the job still (so that no pid reused since is among them).
std::vector<JobMember> running_in_job(HANDLE job, DWORD except);

}  // namespace harness
