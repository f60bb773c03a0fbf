// Reading the readiness file, the same on every platform: only the calls in
// readiness_system.hpp reach the system.

#include <array>
#include <memory>
#include <utility>

#include "harness/readiness/readiness.hpp"
#include "harness/readiness/readiness_look.hpp"
#include "harness/readiness/readiness_system.hpp"

namespace harness {

using readiness_system::NativeFile;
using readiness_system::Refusal;

struct ReadinessFile::Held {
  std::filesystem::path path;
  readiness_system::Place place;
};

namespace {

// The file's bytes, one buffer at a time. A read error ends them as the end of
// the file would, and is remembered: a text cut short by it may look whole.
class FileChunks final : public ChunkSource {
 public:
  explicit FileChunks(const NativeFile& file) : file_(file) {}

  std::string_view next_chunk() noexcept override {
    const std::optional<std::size_t> got = readiness_system::read_next(file_, buffer_);
    if (!got) {
      failed_ = true;
      return {};
    }
    return {buffer_.data(), *got};
  }

  bool failed() const { return failed_; }

 private:
  const NativeFile& file_;
  bool failed_ = false;
  std::array<char, ready_read_chunk> buffer_;
};

std::optional<Pid> read_open_file(const std::expected<NativeFile, Refusal>& file) noexcept {
  if (!file) return std::nullopt;
  FileChunks chunks(*file);
  const std::optional<Pid> pid = parse_ready_pid(chunks);
  if (chunks.failed()) return std::nullopt;
  return pid;
}

ReadinessLook look_at_refusal(const readiness_system::Place& place, const Refusal& refusal) {
  if (refusal.not_regular) return ReadinessLook(ReadinessLook::Kind::not_regular);
  return readiness_system::look_at_failed_open(place, refusal.code);
}

}  // namespace

std::optional<Pid> read_ready_pid(const std::filesystem::path& path) noexcept {
  return read_open_file(readiness_system::open_file(path));
}

std::optional<Pid> read_ready_pid(const ReadinessFile& file) noexcept {
  return read_open_file(readiness_system::open_file(file.held_->place));
}

ReadAttempt attempt_read(const ReadinessFile& file) {
  const auto opened = readiness_system::open_file(file.held_->place);
  ReadAttempt attempt;
  if (!opened && !opened.error().not_regular && readiness_system::is_own_failure(opened.error().code)) {
    attempt.own_failure = common::Error::from_os(opened.error().code, "open " + file.path().string());
    return attempt;
  }
  attempt.pid = read_open_file(opened);
  return attempt;
}

ReadinessFile::ReadinessFile(const std::filesystem::path& file)
    : held_(std::make_shared<const Held>(Held{file, readiness_system::place_of(file)})) {}

const std::filesystem::path& ReadinessFile::path() const { return held_->path; }

std::string ReadinessFile::describe() const {
  const auto file = readiness_system::open_file(held_->place);
  if (!file) return describe_look(look_at_refusal(held_->place, file.error()));
  ReadinessLook look(ReadinessLook::Kind::read);
  look.pid = read_open_file(file);
  // Its first bytes, read again from the start: the parse keeps none of what it has read.
  char start[readiness_look_shown];
  look.start.assign(start, readiness_system::read_start(*file, start));
  return describe_look(look);
}

}  // namespace harness
