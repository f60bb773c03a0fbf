// Removing a tree on Windows. Every entry is opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT) with delete access, judged on that handle
// and deleted through it, so what is deleted is what was judged. Each entry
// below a directory is checked to be reached through that directory as the
// system names it: a directory renamed away meanwhile, with a link put in its
// place, is never entered. Paths go in their "\\?\" form, which reaches any
// depth; MAX_PATH does not apply to it.
//
// A virus scanner or an indexer opens each new file for a moment, sharing
// everything. A classic deletion leaves the name in place until the last
// handle closes, so the directory above cannot go meanwhile; a deletion with
// POSIX semantics takes the name away at once. Entries are opened sharing
// deletion too, so that two removers (the run and its guardian, or a later
// run) never stop each other.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/remove_tree.hpp"
#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "common/wide.hpp"

namespace common {

namespace {

// Each level holds two handles and a frame of the stack; a tree deeper than
// this is left in part (with an error), as on Linux.
constexpr int max_depth = 256;
constexpr int max_passes = 4;

// Attributes that FileBasicInfo may set; the others only describe the entry.
constexpr DWORD settable_attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                      FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY;

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The path of the open entry from the root of its volume ("\users\..."),
// as the system knows it. (GetFinalPathNameByHandleW would do, but Wine 8
// gives it a buffer of MAX_PATH characters.)
std::expected<std::wstring, Error> name_of(HANDLE handle) {
  std::vector<std::uint64_t> buffer(128);  // 8-byte aligned, as FILE_NAME_INFO is
  for (;;) {
    const auto bytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
    if (GetFileInformationByHandleEx(handle, FileNameInfo, info, bytes)) {
      return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
    }
    // Too small: the length it needs came back all the same.
    if (GetLastError() != ERROR_MORE_DATA || sizeof(FILE_NAME_INFO) + info->FileNameLength <= bytes) {
      return std::unexpected(Error::last_os_error("GetFileInformationByHandleEx FileNameInfo"));
    }
    buffer.resize((sizeof(FILE_NAME_INFO) + info->FileNameLength) / sizeof(std::uint64_t) + 1);
  }
}

std::wstring joined(const std::wstring& dir, std::wstring_view name) {
  std::wstring path = dir;
  if (!path.ends_with(L'\\')) path += L'\\';
  path += name;
  return path;
}

// Names are compared as the file system does by default: ordinally, without case.
bool same_path(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Whether this system takes POSIX semantics (Windows 10 1709 and later, on
// NTFS): once refused, never asked again in this process.
std::atomic<bool> posix_deletion_refused{false};

// FileDispositionInfoEx, which MinGW's headers name only for a target newer
// than the one this tree declares (_WIN32_WINNT 0x0A00); its value is fixed.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Refusals that mean "not on this system or this volume", not "not this entry".
bool refuses_posix_deletion(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
         code == ERROR_CALL_NOT_IMPLEMENTED;
}

// Deletes the open entry: its name goes at once where the system can do it
// (while others still hold it open), else once the last handle closes,
// which is ours, just after. Another holder of a file then keeps it, and so
// its directory, a moment longer.
bool delete_through(HANDLE entry) {
  if (!posix_deletion_refused.load(std::memory_order_relaxed)) {
    FILE_DISPOSITION_INFO_EX disposition{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    if (SetFileInformationByHandle(entry, file_disposition_info_ex, &disposition, sizeof disposition)) return true;
    if (!refuses_posix_deletion(GetLastError())) return false;
    posix_deletion_refused.store(true, std::memory_order_relaxed);
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

class Removal {
 public:
  // Removes `name` in the directory that `dir` opens and that the system
  // names `dir_name`: a directory with what is under it, anything else (a
  // link to a directory included) as itself.
  void remove_at(const std::wstring& dir, const std::wstring& dir_name, std::wstring_view name, int depth) {
    const std::wstring path = joined(dir, name);
    // Without read or write access, and sharing everything, a file that
    // another process holds open can still go, if that process shares deletion.
    UniqueHandle entry(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!entry) {
      if (!is_missing(GetLastError())) note("CreateFileW", path);
      return;
    }
    const std::wstring entry_name = joined(dir_name, name);
    if (!opened_as_itself(entry.get(), path, entry_name)) return;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(entry.get(), &info)) {
      note("GetFileInformationByHandle", path);
      return;
    }
    // Neither a read-only file nor a read-only directory can be deleted.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        !clear_read_only(entry.get(), info.dwFileAttributes, path)) {
      return;
    }
    // A junction or a symbolic link to a directory has both attributes: it
    // goes as the link it is, never entered.
    const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (depth >= max_depth) {
        first_.emplace(Error::from_os(ERROR_FILENAME_EXCED_RANGE, "remove " + narrow(path) + ": nested too deep"));
        return;
      }
      empty(entry.get(), path, entry_name, depth);
    }
    if (!delete_through(entry.get())) note("delete", path);
  }

  std::expected<void, Error> result() {
    if (first_) return std::unexpected(std::move(*first_));
    return {};
  }

 private:
  // The open handle is the entry `path` opens (which the system names
  // `expected`), not something reached through it. Windows opens a link
  // itself with FILE_FLAG_OPEN_REPARSE_POINT; Wine 8 opens what a Unix
  // symbolic link points at, without a reparse attribute, and would delete
  // that (a file, or an empty directory) through the handle. The name it
  // gives the handle is the target's. Such a link cannot be removed through
  // the Win32 calls there: it is left, and said so.
  bool opened_as_itself(HANDLE entry, const std::wstring& path, const std::wstring& expected) {
    auto reached = name_of(entry);
    if (!reached) {
      keep_first(std::move(reached.error()), path);
      return false;
    }
    if (same_path(*reached, expected)) return true;
    if (!first_) {
      first_.emplace(Error::from_os(ERROR_NOT_SUPPORTED, "remove " + narrow(path) + ": it opens as " + narrow(*reached) +
                                                             ", a link this system follows; left in place"));
    }
    return false;
  }

  bool clear_read_only(HANDLE entry, DWORD attributes, const std::wstring& path) {
    FILE_BASIC_INFO basic{};  // times of 0: left as they are
    basic.FileAttributes = attributes & settable_attributes;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic)) return true;
    note("clear the read-only attribute of", path);
    return false;
  }

  void empty(HANDLE entry, const std::wstring& path, const std::wstring& name, int depth) {
    // The listing needs read access, which the entry was opened without. The
    // reopened handle is the same directory, found without a path.
    UniqueHandle listing(ReOpenFile(entry, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    if (!listing) {
      note("ReOpenFile", path);
      return;
    }
    // Entries removed while a listing goes on may make it skip others: list
    // again until a pass finds nothing left, a few times at most (something
    // may keep writing into the directory while it goes).
    bool removed_some = true;
    for (int pass = 0; removed_some && pass < max_passes; ++pass) {
      const std::vector<std::wstring> names = list(listing.get(), path);
      removed_some = !names.empty();
      for (const std::wstring& inside : names) remove_at(path, name, inside, depth + 1);
      if (removed_some && first_) break;  // what failed would fail again
    }
  }

  // The directory's entries from its start, "." and ".." left out. The
  // listing's attributes are not used: the entry's own handle is judged.
  std::vector<std::wstring> list(HANDLE listing, const std::wstring& path) {
    std::vector<std::wstring> names;
    std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));  // 8-byte aligned, as the records are
    FILE_INFO_BY_HANDLE_CLASS request = FileFullDirectoryRestartInfo;
    for (;;) {
      if (!GetFileInformationByHandleEx(listing, request, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
        const DWORD code = GetLastError();
        if (code != ERROR_NO_MORE_FILES && !is_missing(code)) note("list", path);
        return names;
      }
      request = FileFullDirectoryInfo;
      const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
      for (;;) {
        const auto* record = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
        const std::wstring_view name(record->FileName, record->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") names.emplace_back(name);
        if (record->NextEntryOffset == 0) break;
        at += record->NextEntryOffset;
      }
    }
  }

  void note(const char* what, const std::wstring& path) {
    Error error = Error::last_os_error([&] { return std::string(what) + " " + narrow(path); });
    if (!first_) first_.emplace(std::move(error));
  }

  void keep_first(Error error, const std::wstring& path) {
    error.context += " " + narrow(path);
    if (!first_) first_.emplace(std::move(error));
  }

  std::optional<Error> first_;
};

}  // namespace

std::expected<void, Error> remove_tree(const std::filesystem::path& path) {
  auto long_form = long_path(path);
  if (!long_form) return std::unexpected(long_form.error());
  const std::wstring* full = &long_form->native();
  // The parent keeps its closing backslash: "\\?\C:" would be the volume, not its root.
  const std::size_t cut = full->find_last_of(L'\\');
  const std::wstring parent_path = full->substr(0, cut + 1);
  const std::wstring name = full->substr(cut + 1);
  if (name.empty() || name == L"." || name == L"..") {
    return std::unexpected(Error::from_os(ERROR_INVALID_PARAMETER, "remove " + path_to_utf8(path)));
  }
  // The path up to the tree is the caller's and is followed as it stands;
  // nothing from the tree's own name on is.
  const UniqueHandle parent(CreateFileW(parent_path.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!parent) {
    if (is_missing(GetLastError())) return {};
    return std::unexpected(Error::last_os_error([&] { return "CreateFileW " + narrow(parent_path); }));
  }
  auto parent_name = name_of(parent.get());
  if (!parent_name) return std::unexpected(parent_name.error());
  Removal removal;
  removal.remove_at(parent_path, *parent_name, name, 0);
  return removal.result();
}

}  // namespace common
