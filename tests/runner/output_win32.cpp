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

 private:
  common::UniqueHandle file_;
  std::string path_;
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

}  // namespace runner::platform
