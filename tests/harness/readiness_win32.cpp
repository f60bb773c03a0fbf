#include <windows.h>

#include <array>
#include <string>

#include "common/error.hpp"
#include "common/wide.hpp"
#include "common/unique_handle.hpp"
#include "harness/readiness.hpp"
#include "harness/readiness_look.hpp"

// Why a read failed is never told to the waits (the file is simply not ready
// yet), so their path builds no error text: it allocates nothing and cannot throw.

namespace harness {

struct ReadinessFile::Native {
  std::filesystem::path path;
  // The "\\?\" form of the full path, made once: no limit on the length of a
  // path applies to it, and a change of the current directory does not move it.
  std::wstring long_form;
};

namespace {

// OPEN_EXISTING never creates the file, and sharing read, write and delete
// lets the daemon rewrite, replace or delete it while we hold it open. A
// directory cannot be opened this way (that needs FILE_FLAG_BACKUP_SEMANTICS),
// so it fails here. An empty owner on any failure.
common::UniqueHandle open_shared(const wchar_t* path) noexcept {
  return common::UniqueHandle(CreateFileW(path, GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The file's bytes, one buffer at a time. A read error ends them as the end of
// the file would, and is remembered: a text cut short by it may look whole.
class FileChunks final : public ChunkSource {
 public:
  explicit FileChunks(HANDLE file) : file_(file) {}

  std::string_view next_chunk() noexcept override {
    DWORD got = 0;
    if (!ReadFile(file_, buffer_.data(), static_cast<DWORD>(buffer_.size()), &got, nullptr)) {
      failed_ = true;
      return {};
    }
    return {buffer_.data(), got};
  }

  bool failed() const { return failed_; }

 private:
  HANDLE file_;
  bool failed_ = false;
  std::array<char, ready_read_chunk> buffer_;
};

std::optional<Pid> read_open_file(const common::UniqueHandle& file) noexcept {
  if (!file) return std::nullopt;
  FileChunks chunks(file.get());
  const std::optional<Pid> pid = parse_ready_pid(chunks);
  if (chunks.failed()) return std::nullopt;
  return pid;
}

// "\\?\C:\..." or "\\?\UNC\server\share\..."; empty when the full path cannot be made.
std::wstring long_form_of(const std::filesystem::path& path) {
  auto long_form = common::long_path(path);
  return long_form ? long_form->native() : std::wstring();
}

const wchar_t* name_to_open(const ReadinessFile::Native& file) noexcept {
  return file.long_form.empty() ? file.path.c_str() : file.long_form.c_str();
}

bool is_directory(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(file, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

ReadinessLook look_at(const wchar_t* path) {
  const common::UniqueHandle file = open_shared(path);
  if (!file) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ReadinessLook(ReadinessLook::Kind::missing);
    // Opened without FILE_FLAG_BACKUP_SEMANTICS, a directory is refused.
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return ReadinessLook(ReadinessLook::Kind::not_regular);
    }
    return ReadinessLook(ReadinessLook::Kind::unreadable,
                         common::Error::from_os(static_cast<int>(code), "CreateFileW").describe());
  }
  if (is_directory(file.get())) return ReadinessLook(ReadinessLook::Kind::not_regular);
  ReadinessLook look(ReadinessLook::Kind::read);
  look.pid = read_open_file(file);
  // Its first bytes as they are now, read from the start again.
  char start[readiness_look_shown];
  OVERLAPPED at_start{};
  DWORD got = 0;
  if (ReadFile(file.get(), start, sizeof start, &got, &at_start)) look.start.assign(start, got);
  return look;
}

}  // namespace

std::optional<Pid> read_ready_pid(const std::filesystem::path& path) noexcept {
  return read_open_file(open_shared(path.c_str()));
}

std::optional<Pid> read_ready_pid(const ReadinessFile& file) noexcept {
  return read_open_file(open_shared(name_to_open(*file.native_)));
}

ReadinessFile::ReadinessFile(const std::filesystem::path& file) {
  auto native = std::make_shared<Native>();
  native->path = file;
  native->long_form = long_form_of(file);
  native_ = std::move(native);
}

const std::filesystem::path& ReadinessFile::path() const { return native_->path; }

std::string ReadinessFile::describe() const { return describe_look(look_at(name_to_open(*native_))); }

}  // namespace harness
