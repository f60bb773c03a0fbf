#include "runner/capture.hpp"

#include <iostream>
#include <mutex>
#include <streambuf>

#include "common/text.hpp"
#include "runner/output.hpp"

namespace runner {

// The unfinished line of one thread on each stream, while capture is off.
struct PendingLines {
  std::string out;
  std::string err;

  std::string& of(StandardStream which) { return which == StandardStream::out ? out : err; }
};

namespace {

// A line longer than this goes out in pieces: a case that never ends its line
// must not grow the buffer without bound.
constexpr std::size_t longest_pending_line = 64 * 1024;

// Plain pointers: the scopes own what they point at, and a trivial
// thread_local is safe to read even while a thread's other thread_locals are
// torn down.
thread_local ThreadContext* tls_context = nullptr;
thread_local PendingLines* tls_pending = nullptr;

CaptureBuffer* current_capture() {
  return tls_context != nullptr ? tls_context->capture.get() : nullptr;
}

// Hands the complete lines at the front of `pending` to the console, in one
// write, and keeps the rest.
bool write_complete_lines(StandardStream which, std::string& pending) {
  std::size_t end = pending.rfind('\n');
  if (end == std::string::npos) {
    if (pending.size() < longest_pending_line) return true;
    end = common::utf8_prefix(pending, longest_pending_line).size();
    if (end == 0) end = pending.size();
  } else {
    ++end;
  }
  bool written = write_console(which, std::string_view(pending).substr(0, end)).has_value();
  pending.erase(0, end);
  return written;
}

void write_remainder(StandardStream which, std::string& pending) {
  static_cast<void>(write_console(which, pending));
  pending.clear();
}

// Unbuffered on purpose: every write reaches xsputn/overflow on the writing
// thread, which is what lets the thread decide where its text goes.
class DispatchBuffer final : public std::streambuf {
 public:
  explicit DispatchBuffer(StandardStream which) : which_(which) {}

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    std::string_view piece(text, static_cast<std::size_t>(count));
    if (CaptureBuffer* capture = current_capture()) {
      capture->append(piece);
      return count;
    }
    if (tls_pending != nullptr) {
      std::string& pending = tls_pending->of(which_);
      pending.append(piece);
      return write_complete_lines(which_, pending) ? count : 0;
    }
    return write_console(which_, piece) ? count : 0;
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

  // A flush keeps an unfinished line back: a line goes out whole or, at the
  // end of its thread's scope, as the rest that there is.
  int sync() override { return 0; }

 private:
  StandardStream which_;
};

std::once_flag install_once;

}  // namespace

void CaptureBuffer::append(std::string_view text) {
  std::lock_guard lock(mutex_);
  text_.append(text);
}

std::string CaptureBuffer::contents() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void LeakList::add(std::string description) {
  std::lock_guard lock(mutex_);
  descriptions_.push_back(std::move(description));
}

std::vector<std::string> LeakList::contents() const {
  std::lock_guard lock(mutex_);
  return descriptions_;
}

std::shared_ptr<ThreadContext> current_thread_context() {
  return tls_context != nullptr ? tls_context->shared_from_this() : nullptr;
}

ThreadContextScope::ThreadContextScope(std::shared_ptr<ThreadContext> context)
    : current_(std::move(context)),
      previous_(tls_context),
      pending_(std::make_unique<PendingLines>()),
      previous_pending_(tls_pending) {
  tls_context = current_.get();
  tls_pending = pending_.get();
}

ThreadContextScope::~ThreadContextScope() {
  write_remainder(StandardStream::out, pending_->out);
  write_remainder(StandardStream::err, pending_->err);
  tls_context = previous_;
  tls_pending = previous_pending_;
}

void write_case_output(std::string_view text) {
  if (CaptureBuffer* capture = current_capture()) {
    capture->append(text);
    return;
  }
  // What the thread left unfinished on stderr belongs before the report.
  if (tls_pending != nullptr) write_remainder(StandardStream::err, tls_pending->err);
  static_cast<void>(write_console(StandardStream::err, text));
}

void install_capture() {
  std::call_once(install_once, [] {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    // Never freed: threads that cases started may write after the run ends.
    std::cout.rdbuf(new DispatchBuffer(StandardStream::out));
    std::cerr.rdbuf(new DispatchBuffer(StandardStream::err));
    std::clog.rdbuf(new DispatchBuffer(StandardStream::err));
  });
}

}  // namespace runner
