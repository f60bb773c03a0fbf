#include <windows.h>

#include <array>

#include "common/unique_handle.hpp"
#include "harness/readiness.hpp"

// Why a read failed is never told (the file is simply not ready yet), so this
// path builds no error text: it allocates nothing and cannot throw.

namespace harness {
namespace {

// OPEN_EXISTING never creates the file, and sharing read, write and delete
// lets the daemon rewrite, replace or delete it while we hold it open. A
// directory cannot be opened this way (that needs FILE_FLAG_BACKUP_SEMANTICS),
// so it fails here. An empty owner on any failure.
common::UniqueHandle open_shared(const std::filesystem::path& path) noexcept {
  return common::UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ,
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

}  // namespace

std::optional<Pid> read_ready_pid(const std::filesystem::path& path) noexcept {
  const common::UniqueHandle file = open_shared(path);
  if (!file) return std::nullopt;
  FileChunks chunks(file.get());
  const std::optional<Pid> pid = parse_ready_pid(chunks);
  if (chunks.failed()) return std::nullopt;
  return pid;
}

}  // namespace harness
