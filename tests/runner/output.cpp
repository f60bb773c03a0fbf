/*
 * Collects stream text in memory and hands it to a sink only on sync. Console buffers sink into
 * write_console, where one lock covers both streams, so flushed blocks from different threads do
 * not interleave; a report file's buffer sinks into that file. A sink error is stored and sync
 * returns -1.
 */
#include "runner/output.hpp"

#include <mutex>

namespace runner {

namespace {

// Never destroyed: threads that cases started may still write while the
// process exits.
struct Console {
  std::mutex lock;
  std::unique_ptr<OutputTarget> out = platform::standard_stream(StandardStream::out);
  std::unique_ptr<OutputTarget> err = platform::standard_stream(StandardStream::err);
};

Console& console() {
  static Console* instance = new Console;
  return *instance;
}

}  // namespace

std::expected<void, common::Error> write_console(StandardStream which, std::string_view text) {
  if (text.empty()) return {};
  Console& c = console();
  std::lock_guard lock(c.lock);
  return (which == StandardStream::out ? c.out : c.err)->write(text);
}

OutputBuffer::OutputBuffer(Sink sink) : sink_(std::move(sink)) {}

std::streamsize OutputBuffer::xsputn(const char* text, std::streamsize count) {
  if (failed()) return 0;
  pending_.append(text, static_cast<std::size_t>(count));
  return count;
}

OutputBuffer::int_type OutputBuffer::overflow(int_type c) {
  // An eof argument carries no character: nothing is stored, and a value other than eof signals
  // success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  if (failed()) return traits_type::eof();
  pending_ += traits_type::to_char_type(c);
  return c;
}

int OutputBuffer::sync() {
  if (failed()) return -1;
  if (pending_.empty()) return 0;
  std::expected<void, common::Error> written = sink_(pending_);
  // Cleared even when the sink failed, so a later sync does not send the same text twice.
  pending_.clear();
  if (!written) {
    error_ = written.error();
    return -1;
  }
  return 0;
}

OutputBuffer& console_buffer(StandardStream which) {
  static OutputBuffer* out =
      new OutputBuffer([](std::string_view text) { return write_console(StandardStream::out, text); });
  static OutputBuffer* err =
      new OutputBuffer([](std::string_view text) { return write_console(StandardStream::err, text); });
  return which == StandardStream::out ? *out : *err;
}

std::unique_ptr<OutputBuffer> report_file_buffer(std::unique_ptr<ReportFile> file) {
  // A lambda holding a shared_ptr stays copyable, which one holding a unique_ptr would not; the
  // capture keeps the file alive with the sink.
  std::shared_ptr<ReportFile> target = std::move(file);
  return std::make_unique<OutputBuffer>([target](std::string_view text) { return target->write(text); });
}

}  // namespace runner
