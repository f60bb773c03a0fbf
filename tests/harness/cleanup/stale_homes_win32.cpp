// Whether a run lives, and whose an entry is, on Windows: the process by its
// pid and creation time, the entry opened as itself and its owner read.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/process_win32.hpp"
#include "common/security_win32.hpp"
#include "common/unique_handle.hpp"
#include "common/wide.hpp"
#include "harness/cleanup/stale_homes_system.hpp"

namespace harness::cleanup::detail {

namespace {

using common::UniqueHandle;

// The owner that this process gives what it creates: its user, or for an
// elevated administrator the Administrators group (the token's default owner).
std::optional<common::Sid> default_owner() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  const UniqueHandle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenOwner, nullptr, 0, &size);
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
  if (!GetTokenInformation(token, TokenOwner, buffer.data(), static_cast<DWORD>(buffer.size() * 8), &size)) {
    return std::nullopt;
  }
  return common::Sid(reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner);
}

bool owned_by_this_user(HANDLE entry) {
  const auto owner = common::owner_of(entry);
  if (!owner) return false;
  const auto user = common::user_of(GetCurrentProcess());
  if (user && *owner == *user) return true;
  const auto fallback = default_owner();
  return fallback && *owner == *fallback;
}

}  // namespace

std::expected<RunMark, Error> own_mark() {
  const auto created = common::creation_time(GetCurrentProcess());
  if (!created) return std::unexpected(Error::last_os_error("GetProcessTimes"));
  return RunMark{0, GetCurrentProcessId(), *created};
}

// A pid that no process holds is refused as a wrong parameter; any other
// refusal (another user's process) proves nothing.
RunState state_of(const RunMark& mark) {
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, mark.pid));
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER ? RunState::ended : RunState::unknown;
  const auto created = common::creation_time(process.get());
  if (!created) return RunState::unknown;
  // Another process with the pid, or the run itself ended with a handle on it still open somewhere.
  if (*created != mark.start || WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return RunState::ended;
  return RunState::lives;
}

void write_to_standard_error(const std::string& text) {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  (void)WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Opened as itself: a link is judged as the link, which is no directory of ours.
bool is_own_directory(const std::filesystem::path& path) {
  const std::filesystem::path full = common::long_path(path).value_or(path);
  const UniqueHandle entry(CreateFileW(full.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!entry) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(entry.get(), &info)) return false;
  const DWORD kind = info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  return kind == FILE_ATTRIBUTE_DIRECTORY && owned_by_this_user(entry.get());
}

}  // namespace harness::cleanup::detail
