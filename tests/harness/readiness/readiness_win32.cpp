#include <windows.h>

#include <string>

#include "common/error.hpp"
#include "common/unique_handle.hpp"
#include "common/wide.hpp"
#include "harness/readiness/readiness_system.hpp"

namespace harness::readiness_system {

namespace {

HANDLE handle(const NativeFile& file) noexcept { return reinterpret_cast<HANDLE>(file.get()); }

// "\\?\C:\..." or "\\?\UNC\server\share\..."; empty when the full path cannot be made.
std::wstring long_form_of(const std::filesystem::path& path) {
  auto long_form = common::long_path(path);
  return long_form ? long_form->native() : std::wstring();
}

// A directory opens only with FILE_FLAG_BACKUP_SEMANTICS, which is not asked
// for; a named pipe, a console or another device opens, but is no file on a disk.
bool is_regular(HANDLE file) noexcept {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK) return false;
  return !GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

Place place_of(const std::filesystem::path& file) {
  std::wstring long_form = long_form_of(file);
  if (long_form.empty()) return Place{NativeFile(), file};
  return Place{NativeFile(), std::filesystem::path(std::move(long_form))};
}

// OPEN_EXISTING never creates the file, and sharing read, write and delete
// lets the daemon rewrite, replace or delete it while we hold it open.
std::expected<NativeFile, Refusal> open_file(const std::filesystem::path& path) noexcept {
  common::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(Refusal{.code = static_cast<int>(GetLastError())});
  if (!is_regular(file.get())) return std::unexpected(Refusal{.not_regular = true});
  return NativeFile(reinterpret_cast<std::intptr_t>(file.release()));
}

// No directory is held here (place_of): the name is the whole path.
std::expected<NativeFile, Refusal> open_file(const Place& place) noexcept { return open_file(place.name); }

std::optional<std::size_t> read_next(const NativeFile& file, std::span<char> buffer) noexcept {
  DWORD got = 0;
  if (!ReadFile(handle(file), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return std::nullopt;
  return got;
}

std::size_t read_start(const NativeFile& file, std::span<char> buffer) noexcept {
  // An offset given with the read on a handle opened for synchronous reads.
  OVERLAPPED at_start{};
  DWORD got = 0;
  if (!ReadFile(handle(file), buffer.data(), static_cast<DWORD>(buffer.size()), &got, &at_start)) return 0;
  return got;
}

bool is_own_failure(int code) noexcept {
  return code == ERROR_TOO_MANY_OPEN_FILES || code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY ||
         code == ERROR_NO_SYSTEM_RESOURCES;
}

ReadinessLook look_at_failed_open(const Place& place, int code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ReadinessLook(ReadinessLook::Kind::missing);
  // Opened without FILE_FLAG_BACKUP_SEMANTICS, a directory is refused.
  const DWORD attributes = GetFileAttributesW(place.name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return ReadinessLook(ReadinessLook::Kind::not_regular);
  }
  return ReadinessLook(ReadinessLook::Kind::unreadable, common::Error::from_os(code, "CreateFileW").describe());
}

}  // namespace harness::readiness_system
