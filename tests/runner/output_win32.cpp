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

class StandardTarget final : public OutputTarget {
 public:
  StandardTarget(DWORD which, std::string what) : which_(which), what_(std::move(what)) {}

  // The handle and its kind are looked up at each write: SetStdHandle may
  // have changed them.
  std::expected<void, Error> write(std::string_view text) override {
    HANDLE handle = ::GetStdHandle(which_);
    DWORD mode = 0;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode)) {
      return write_wide(handle, common::widen(text), what_);
    }
    return write_bytes(handle, text, what_);
  }

 private:
  DWORD which_;
  std::string what_;
};

class FileTarget final : public OutputTarget {
 public:
  FileTarget(common::UniqueHandle file, std::string what) : file_(std::move(file)), what_(std::move(what)) {}
  std::expected<void, Error> write(std::string_view text) override { return write_bytes(file_.get(), text, what_); }

 private:
  common::UniqueHandle file_;
  std::string what_;
};

}  // namespace

std::unique_ptr<OutputTarget> standard_stream(StandardStream which) {
  bool out = which == StandardStream::out;
  return std::make_unique<StandardTarget>(out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
                                          out ? "write to stdout" : "write to stderr");
}

std::expected<std::unique_ptr<OutputTarget>, Error> create_report_file(const std::string& path) {
  // No security attributes: the handle is not inheritable, so no child can write to the report.
  common::UniqueHandle file(::CreateFileW(common::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(Error::last_os_error([&] { return "CreateFileW " + path; }));
  return std::make_unique<FileTarget>(std::move(file), "WriteFile " + path);
}

}  // namespace runner::platform
