#include <string>
#include <utility>

#include "common/text.hpp"
#include "common/wide.hpp"
#include "kyr/daemon.hpp"
#include "kyr/messages.hpp"
#include "kyr/win32.hpp"

namespace kyr {

std::expected<void, common::Error> write_stdout(std::string_view text) {
  if (!win32::write_all(GetStdHandle(STD_OUTPUT_HANDLE), text)) {
    return std::unexpected(common::Error::last_os_error("write to stdout"));
  }
  return {};
}
void write_stderr(std::string_view text) { win32::write_all(GetStdHandle(STD_ERROR_HANDLE), text); }

}  // namespace kyr

namespace kyr::win32 {

namespace {

std::wstring wide(std::string_view text) { return common::widen(text); }

// Every file call goes through the "\\?\" form: a home of any length works,
// whether or not the system lets plain paths past MAX_PATH. Messages keep
// the path as it was given.
std::filesystem::path reach(const std::filesystem::path& path) { return common::long_path(path).value_or(path); }

// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory.
HANDLE open_directory(const std::filesystem::path& path) {
  return CreateFileW(reach(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

DirectoryId directory_id(const BY_HANDLE_FILE_INFORMATION& info) {
  return DirectoryId{info.dwVolumeSerialNumber,
                     (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

std::string quoted_home(const std::filesystem::path& home) {
  return "KYR_HOME '" + common::path_to_utf8(home) + "'";
}

std::expected<Home, std::string> open_home(const std::filesystem::path& home) {
  const UniqueHandle dir(open_directory(home));
  if (!dir) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::unexpected(quoted_home(home) + " does not exist");
    }
    return std::unexpected(quoted_home(home) + ": " + common::os_error_text(static_cast<int>(code)));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(dir.get(), &info)) {
    return std::unexpected(quoted_home(home) + ": " + Error::last_os_error("GetFileInformationByHandle").describe());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::unexpected(quoted_home(home) + " is not a directory");
  }
  return Home{home, directory_id(info)};
}

std::optional<std::string> home_gone(const Home& home) {
  // Opened for a moment only, sharing everything: a removal that comes
  // meanwhile still succeeds and completes once we let go.
  const UniqueHandle dir(open_directory(home.path));
  if (!dir) {
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return "was removed or moved away";
      case ERROR_ACCESS_DENIED:  // what a directory whose removal is under way answers every open with
        return "is being removed";
      default:
        return std::nullopt;  // not proof that it went
    }
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(dir.get(), &info)) return std::nullopt;
  if (directory_id(info) != home.id) return "now names another directory";
  // A directory made anew at once in a removed one's place can get its id
  // under Wine, which hands out inode numbers as ids; it cannot hold the
  // anchor file that this broker wrote, and no other broker of this home
  // writes one while we hold the lock.
  const std::filesystem::path anchor = reach(home.path) / wide(anchor_file_name);
  if (GetFileAttributesW(anchor.c_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) {
    return "has lost its anchor file (emptied, or made anew)";
  }
  return std::nullopt;
}

std::expected<void, Error> replace_file(const std::filesystem::path& dir, std::string_view name,
                                        std::string_view text) {
  const std::filesystem::path target = reach(dir) / wide(name);
  const std::filesystem::path temporary = reach(dir) / wide(std::string(name) + ".tmp");
  const std::string temporary_name = std::string(name) + ".tmp";
  // Whatever lies under the temporary name is left over (ours, from a broker
  // that was ended outright) or planted; either way it goes, and the file is
  // created anew: CREATE_NEW never opens what exists, and with
  // FILE_FLAG_OPEN_REPARSE_POINT no link is followed.
  if (auto removed = remove_file(dir, temporary_name); !removed) return std::unexpected(removed.error());
  {
    // No FlushFileBuffers: the readers are processes on this machine, which
    // see the move at once; after a crash of the machine no brain is alive
    // anyway, and the next broker removes the file.
    const UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return std::unexpected(Error::last_os_error([&] { return "create " + temporary_name; }));
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
      DeleteFileW(temporary.c_str());
      return std::unexpected(Error{0, "create " + temporary_name, "not a file"});
    }
    while (!text.empty()) {
      DWORD written = 0;
      if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) {
        Error error = Error::last_os_error([&] { return "write " + temporary_name; });
        DeleteFileW(temporary.c_str());
        return std::unexpected(std::move(error));
      }
      text.remove_prefix(written);
    }
  }
  if (MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  const DWORD code = GetLastError();
  Error error = Error::from_os(static_cast<int>(code), "move " + temporary_name + " to " + std::string(name));
  DeleteFileW(temporary.c_str());
  return std::unexpected(std::move(error));
}

std::expected<std::string, Error> read_small_file(const std::filesystem::path& dir, std::string_view name,
                                                  std::size_t limit) {
  const std::string target(name);
  // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened as itself, and then
  // refused below as no plain file; so are a directory and a device.
  const UniqueHandle file(CreateFileW((reach(dir) / wide(name)).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::unexpected(Error::last_os_error([&] { return "open " + target; }));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return std::unexpected(Error{0, "open " + target, "not a plain file"});
  }
  std::string text(limit + 1, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    DWORD got = 0;
    if (!ReadFile(file.get(), text.data() + used, static_cast<DWORD>(text.size() - used), &got, nullptr)) {
      return std::unexpected(Error::last_os_error([&] { return "read " + target; }));
    }
    if (got == 0) break;
    used += got;
  }
  if (used > limit) return std::unexpected(Error{0, "read " + target, "longer than " + std::to_string(limit) + " bytes"});
  text.resize(used);
  return text;
}

std::expected<void, Error> remove_file(const std::filesystem::path& dir, std::string_view name) {
  const std::filesystem::path target = reach(dir) / wide(name);
  // The attributes are those of a link itself, not of what it points to:
  // either way the name goes, never what it names.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(Error::from_os(static_cast<int>(code), "remove " + std::string(name)));
  }
  // An empty directory in a file's place goes too; one with something in it
  // is not ours to empty.
  const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(target.c_str())
                                                                    : DeleteFileW(target.c_str());
  if (!removed && GetLastError() != ERROR_FILE_NOT_FOUND) {
    return std::unexpected(Error::last_os_error([&] { return "remove " + std::string(name); }));
  }
  return {};
}

namespace {

// A write that succeeded without writing anything leaves no error of its own.
bool write_fault() {
  SetLastError(ERROR_WRITE_FAULT);
  return false;
}

}  // namespace

bool write_all(HANDLE handle, std::string_view text) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    std::wstring wide_text = common::widen(text);
    std::wstring_view rest(wide_text);
    while (!rest.empty()) {
      DWORD written = 0;
      if (!WriteConsoleW(handle, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr)) return false;
      if (written == 0) return write_fault();
      rest.remove_prefix(written);
    }
    return true;
  }
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return false;
    if (written == 0) return write_fault();
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace kyr::win32
