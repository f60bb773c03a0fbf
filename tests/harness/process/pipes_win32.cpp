// The captured streams of a run on Windows (process_system.hpp): named pipes,
// read with overlapped I/O, both at once, within the run's bounds.

#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/security_win32.hpp"
#include "common/unique_handle.hpp"
#include "harness/process/process_win32.hpp"

namespace harness::process_system {

using common::UniqueHandle;

std::expected<CapturePipe, Error> make_capture_pipe() {
  // A name no one can guess, and a pipe only our user may open: no one else
  // can connect to it before our own write end does.
  auto random = common::random_hex(16);
  if (!random) return std::unexpected(random.error());
  auto owner_only = common::owner_only();
  if (!owner_only) return std::unexpected(owner_only.error());
  const std::wstring name = L"\\\\.\\pipe\\brain_split-" + *random;
  constexpr DWORD buffer_size = 64 * 1024;
  // FILE_FLAG_FIRST_PIPE_INSTANCE: should anyone else hold the name already,
  // fail rather than read from their pipe. One instance: once our write end
  // has connected, no other can.
  constexpr DWORD open_mode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  constexpr DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  UniqueHandle read_end(CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, 1, 0, buffer_size, 0, *owner_only));
  if (!read_end) return std::unexpected(last_error("CreateNamedPipeW", name));
  SECURITY_ATTRIBUTES attributes = inheritable();
  // FILE_READ_ATTRIBUTES lets the child ask what kind of handle it was given.
  UniqueHandle write_end(CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &attributes, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write_end) return std::unexpected(last_error("CreateFileW", name));
  return CapturePipe{owned(read_end.release()), owned(write_end.release())};
}

namespace {

// A pipe is at its end once every holder of its write end has closed it.
bool at_end(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF; }

// One captured pipe with its read in flight.
class PipeReader {
 public:
  // `watch`, when set, sees every piece as it arrives.
  PipeReader(HANDLE pipe, KeptText& sink, const std::function<void(std::string_view)>& watch, const char* name)
      : pipe_(pipe), sink_(sink), watch_(watch), name_(name) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  // The kernel writes into overlapped_ and buffer_ until the read is over.
  ~PipeReader() {
    if (pending_) {
      CancelIoEx(pipe_, &overlapped_);
      DWORD ignored = 0;
      GetOverlappedResult(pipe_, &overlapped_, &ignored, TRUE);
    }
  }

  std::expected<void, Error> init() {
    event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_) return std::unexpected(last_error("CreateEventW"));
    return {};
  }

  bool open() const { return open_; }
  bool pending() const { return pending_; }
  HANDLE event() const { return event_.get(); }

  // Issues reads until one is in flight or the pipe is at its end.
  std::expected<void, Error> start() {
    while (open_ && !pending_) {
      overlapped_ = OVERLAPPED{};
      overlapped_.hEvent = event_.get();
      if (ReadFile(pipe_, buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr, &overlapped_)) {
        if (auto done = collect(); !done) return done;
        continue;
      }
      const DWORD error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        pending_ = true;
      } else if (at_end(error)) {
        open_ = false;
      } else {
        return std::unexpected(Error::from_os(static_cast<int>(error), std::string("ReadFile ") + name_));
      }
    }
    return {};
  }

  // Takes what the read in flight brought, once its event is set.
  std::expected<void, Error> complete() {
    pending_ = false;
    return collect();
  }

 private:
  std::expected<void, Error> collect() {
    DWORD got = 0;
    if (GetOverlappedResult(pipe_, &overlapped_, &got, FALSE)) {
      const std::string_view piece(buffer_.data(), got);
      if (watch_ && !piece.empty()) watch_(piece);
      sink_.append(piece);
      return {};
    }
    const DWORD error = GetLastError();
    if (at_end(error)) {
      open_ = false;
      return {};
    }
    return std::unexpected(Error::from_os(static_cast<int>(error), std::string("ReadFile ") + name_));
  }

  HANDLE pipe_;
  KeptText& sink_;
  const std::function<void(std::string_view)>& watch_;
  const char* name_;
  UniqueHandle event_;
  OVERLAPPED overlapped_{};
  std::array<char, 64 * 1024> buffer_{};
  bool pending_ = false;
  bool open_ = true;
};

// What a wait may take: the time left to the next deadline, or no end. A
// minute at most, so that no long limit turns into INFINITE (all bits set).
DWORD wait_timeout(const RunDeadlines& deadlines, RunDeadlines::Clock::time_point now) {
  const std::optional<std::chrono::milliseconds> budget = deadlines.wait_budget(now);
  if (!budget) return INFINITE;
  return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(budget->count(), 60'000));
}

}  // namespace

std::expected<Drained, Error> drain_within(const Child& child, const CapturedOutput& output, const RunLimits& limits) {
  using Clock = RunDeadlines::Clock;
  static const std::function<void(std::string_view)> no_watch;
  Drained drained{KeptText(limits.keep), KeptText(limits.keep), false, {}};
  std::array<std::unique_ptr<PipeReader>, 2> readers{
      std::make_unique<PipeReader>(as_handle(output.out), drained.out, limits.on_stdout, "stdout pipe"),
      std::make_unique<PipeReader>(as_handle(output.err), drained.err, no_watch, "stderr pipe")};
  for (auto& reader : readers) {
    if (auto ready = reader->init(); !ready) return std::unexpected(ready.error());
  }
  RunDeadlines deadlines(limits, Clock::now());
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (!drained.ended_at_limit && deadlines.past_limit(now)) {
      end_group(child);
      drained.ended_at_limit = true;
    }
    std::array<HANDLE, 3> handles{};
    std::array<PipeReader*, 3> readers_by_slot{};
    DWORD count = 0;
    for (auto& reader : readers) {
      if (auto started = reader->start(); !started) return std::unexpected(started.error());
      if (reader->pending()) {
        handles[count] = reader->event();
        readers_by_slot[count] = reader.get();
        ++count;
      }
    }
    if (count == 0 && deadlines.has_child_ended()) break;
    if (deadlines.past_grace(now)) {
      drained.holding_output = processes_left(child);
      break;
    }
    // The child's own end starts the grace; once seen, its handle would
    // only wake the wait again and again.
    if (!deadlines.has_child_ended()) handles[count++] = as_handle(child.process);
    const DWORD signalled = WaitForMultipleObjects(count, handles.data(), FALSE, wait_timeout(deadlines, now));
    if (signalled == WAIT_TIMEOUT) continue;
    if (signalled >= WAIT_OBJECT_0 + count) return std::unexpected(last_error("WaitForMultipleObjects"));
    const DWORD slot = signalled - WAIT_OBJECT_0;
    if (handles[slot] == as_handle(child.process)) {
      deadlines.child_ended(Clock::now());
    } else if (auto done = readers_by_slot[slot]->complete(); !done) {
      return std::unexpected(done.error());
    }
  }
  return drained;
}

}  // namespace harness::process_system
