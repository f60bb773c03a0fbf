#include <windows.h>

#include <expected>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "harness/readiness.hpp"

namespace harness {
namespace {

// The code is taken before the context is built, which may reset it.
common::Error os_error(const char* call, const std::filesystem::path& path) {
  const auto code = static_cast<int>(GetLastError());
  std::string context = call;
  context += ' ';
  context += common::narrow(path.native());
  return common::Error::from_os(code, std::move(context));
}

// The whole content of the file. OPEN_EXISTING never creates it, and sharing
// read, write and delete lets the daemon rewrite, replace or delete the file
// while we hold it open. A directory cannot be opened this way (that needs
// FILE_FLAG_BACKUP_SEMANTICS), so it fails at the open.
std::expected<std::string, common::Error> read_whole_file(const std::filesystem::path& path) {
  const common::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(os_error("CreateFileW", path));

  std::string text;
  // The size is only a hint: the daemon may be rewriting the file right now.
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) text.reserve(static_cast<std::size_t>(size.QuadPart));
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return std::unexpected(os_error("ReadFile", path));
    }
    if (got == 0) return text;
    text.append(buffer, got);
  }
}

}  // namespace

std::optional<Pid> read_ready_pid(const std::filesystem::path& path) {
  // Why nothing was read is of no interest: the file is simply not ready yet.
  const std::expected<std::string, common::Error> text = read_whole_file(path);
  if (!text) return std::nullopt;
  return parse_ready_pid(*text);
}

}  // namespace harness
