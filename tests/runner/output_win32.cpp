#include <windows.h>

#include <algorithm>

#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "runner/output.hpp"

namespace runner::platform {

namespace {

using common::Error;

std::expected<void, Error> write_bytes(HANDLE handle, std::string_view text, const std::string& what) {
  while (!text.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(handle, text.data(), chunk, &written, nullptr)) {
      return std::unexpected(Error::last_os_error([&] { return what; }));
    }
    text.remove_prefix(written);
  }
  return {};
}

// Older consoles refuse large writes; pieces never split a surrogate pair.
std::expected<void, Error> write_wide(HANDLE console, std::wstring_view text, const std::string& what) {
  constexpr std::size_t piece = 8192;
  while (!text.empty()) {
    std::size_t size = std::min(text.size(), piece);
    if (size < text.size() && text[size - 1] >= 0xD800 && text[size - 1] <= 0xDBFF) --size;
    DWORD written = 0;
    if (!::WriteConsoleW(console, text.data(), static_cast<DWORD>(size), &written, nullptr)) {
      return std::unexpected(Error::last_os_error([&] { return what; }));
    }
    text.remove_prefix(std::min<std::size_t>(written == 0 ? size : written, text.size()));
  }
  return {};
}

bool is_missing(HANDLE handle) { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }

class StandardTarget final : public OutputTarget {
 public:
  StandardTarget(DWORD which, std::string what) : which_(which), what_(std::move(what)) {}

  // The handle and its kind are looked up at each write: SetStdHandle may
  // have changed them. A process started without the stream (a service, a
  // GUI parent, a closed handle) writes into nothing, as into the null device.
  std::expected<void, Error> write(std::string_view text) override {
    HANDLE handle = ::GetStdHandle(which_);
    if (is_missing(handle)) return {};
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) return write_wide(handle, common::widen(text), what_);
    return write_bytes(handle, text, what_);
  }

 private:
  DWORD which_;
  std::string what_;
};

std::optional<FileIdentity> identity_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

class FileTarget final : public ReportFile {
 public:
  FileTarget(common::UniqueHandle file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

  std::expected<void, Error> write(std::string_view text) override {
    return write_bytes(file_.get(), text, "WriteFile " + path_);
  }

  std::optional<FileIdentity> identity() const override { return identity_of(file_.get()); }

  // The file pointer is still at the start: nothing has been written yet.
  std::expected<void, Error> truncate() override {
    if (::GetFileType(file_.get()) != FILE_TYPE_DISK) return {};
    if (!::SetEndOfFile(file_.get())) {
      return std::unexpected(Error::last_os_error([&] { return "SetEndOfFile " + path_; }));
    }
    return {};
  }

  bool is_regular() const override { return file_ && ::GetFileType(file_.get()) == FILE_TYPE_DISK; }

  std::expected<void, Error> replace(std::string_view document) override {
    if (target_.empty()) {
      if (auto found = settle_target(); !found) return found;
    }
    wchar_t temporary[MAX_PATH + 1];
    // Creates the file, with a name nobody holds, in the target's directory.
    if (::GetTempFileNameW(directory_.c_str(), L"rep", 0, temporary) == 0) {
      return std::unexpected(Error::last_os_error([&] { return "GetTempFileNameW beside " + path_; }));
    }
    std::expected<void, Error> done = write_temporary(temporary, document);
    if (done && !::MoveFileExW(temporary, target_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      done = std::unexpected(Error::last_os_error([&] { return "MoveFileExW over " + path_; }));
    }
    if (!done) ::DeleteFileW(temporary);
    return done;
  }

 private:
  std::expected<void, Error> write_temporary(const wchar_t* name, std::string_view document) {
    common::UniqueHandle file(::CreateFileW(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(Error::last_os_error([&] { return "CreateFileW beside " + path_; }));
    return write_bytes(file.get(), document, "WriteFile beside " + path_);
  }

  // The file the path leads to, links followed. The handle opened to check
  // the path is closed: it shares no deletion, so the file could not be
  // replaced while it is open.
  std::expected<void, Error> settle_target() {
    std::wstring final_path(MAX_PATH, L'\0');
    for (;;) {
      DWORD length = ::GetFinalPathNameByHandleW(file_.get(), final_path.data(),
                                                 static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
      if (length == 0) {
        return std::unexpected(Error::last_os_error([&] { return "GetFinalPathNameByHandleW " + path_; }));
      }
      if (length < final_path.size()) {
        final_path.resize(length);
        break;
      }
      final_path.resize(length + 1);
    }
    std::size_t slash = final_path.find_last_of(L"\\/");
    directory_ = slash == std::wstring::npos ? std::wstring(L".") : final_path.substr(0, slash);
    target_ = std::move(final_path);
    file_.reset();
    return {};
  }

  common::UniqueHandle file_;
  std::string path_;
  std::wstring target_;  // empty until the first replace
  std::wstring directory_;
};

}  // namespace

std::unique_ptr<OutputTarget> standard_stream(StandardStream which) {
  bool out = which == StandardStream::out;
  return std::make_unique<StandardTarget>(out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
                                          out ? "write to stdout" : "write to stderr");
}

std::expected<std::unique_ptr<ReportFile>, Error> open_report_file(const std::string& path) {
  // No security attributes: the handle is not inheritable, so no child can
  // write to the report. OPEN_ALWAYS: created when missing, emptied later.
  common::UniqueHandle file(::CreateFileW(common::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(Error::last_os_error([&] { return "CreateFileW " + path; }));
  return std::make_unique<FileTarget>(std::move(file), path);
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  // Attributes only: such a handle takes no part in sharing, so this works on
  // a report file that is already open for writing. Backup semantics let it
  // open a directory too.
  common::UniqueHandle file(::CreateFileW(common::widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::nullopt;
  return identity_of(file.get());
}

std::expected<void, Error> touch_file(const std::string& path) {
  common::UniqueHandle file(::CreateFileW(common::widen(path).c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(Error::last_os_error([&] { return "CreateFileW " + path; }));
  return {};
}

std::expected<void, Error> remove_file(const std::string& path) {
  if (!::DeleteFileW(common::widen(path).c_str())) {
    DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(Error::last_os_error([&] { return "DeleteFileW " + path; }));
  }
  return {};
}

}  // namespace runner::platform
