// Windows only: the named pipes that carry a child's standard output and
// error back to the process layer (process_win32.cpp), read with overlapped
// I/O, both at once.

#include <windows.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "common/unique_handle.hpp"
#include "harness/process_win32.hpp"

namespace harness {

using common::UniqueHandle;

std::expected<CapturePipe, Error> make_capture_pipe() {
  static std::atomic<unsigned long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\brain_split-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial.fetch_add(1));
  constexpr DWORD buffer_size = 64 * 1024;
  // FILE_FLAG_FIRST_PIPE_INSTANCE: should anyone else hold the name already,
  // fail rather than read from their pipe.
  constexpr DWORD open_mode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  constexpr DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  UniqueHandle read_end(CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, 1, 0, buffer_size, 0, nullptr));
  if (!read_end) return std::unexpected(last_error("CreateNamedPipeW", name));
  SECURITY_ATTRIBUTES attributes = inheritable();
  // FILE_READ_ATTRIBUTES lets the child ask what kind of handle it was given.
  UniqueHandle write_end(CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &attributes, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write_end) return std::unexpected(last_error("CreateFileW", name));
  return CapturePipe{std::move(read_end), std::move(write_end)};
}

namespace {

// A pipe is at its end once every holder of its write end has closed it.
bool at_end(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF; }

// One captured pipe with its read in flight.
class PipeReader {
 public:
  PipeReader(HANDLE pipe, std::string& sink, const char* name) : pipe_(pipe), sink_(sink), name_(name) {}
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
      sink_.append(buffer_.data(), got);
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
  std::string& sink_;
  const char* name_;
  UniqueHandle event_;
  OVERLAPPED overlapped_{};
  std::array<char, 64 * 1024> buffer_{};
  bool pending_ = false;
  bool open_ = true;
};

}  // namespace

// Reads both pipes to their ends at the same time, so that a child filling one
// while we would wait on the other cannot stall.
std::expected<void, Error> drain(HANDLE out_pipe, HANDLE err_pipe, std::string& out, std::string& err) {
  std::array<std::unique_ptr<PipeReader>, 2> readers{std::make_unique<PipeReader>(out_pipe, out, "stdout pipe"),
                                                     std::make_unique<PipeReader>(err_pipe, err, "stderr pipe")};
  for (auto& reader : readers) {
    if (auto ready = reader->init(); !ready) return ready;
  }
  for (;;) {
    std::array<HANDLE, 2> events{};
    std::array<PipeReader*, 2> waiting{};
    DWORD count = 0;
    for (auto& reader : readers) {
      if (auto started = reader->start(); !started) return started;
      if (reader->pending()) {
        events[count] = reader->event();
        waiting[count] = reader.get();
        ++count;
      }
    }
    if (count == 0) return {};
    const DWORD signalled = WaitForMultipleObjects(count, events.data(), FALSE, INFINITE);
    if (signalled >= WAIT_OBJECT_0 + count) return std::unexpected(last_error("WaitForMultipleObjects"));
    if (auto done = waiting[signalled - WAIT_OBJECT_0]->complete(); !done) return done;
  }
}

}  // namespace harness
