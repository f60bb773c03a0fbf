#include "runner/capture.hpp"

#include <iostream>
#include <mutex>
#include <streambuf>

namespace runner {

namespace {

// A plain pointer: the scopes own the contexts, and a trivial thread_local
// is safe to read even while a thread's other thread_locals are torn down.
thread_local ThreadContext* tls_context = nullptr;

CaptureBuffer* current_capture() {
  return tls_context != nullptr ? tls_context->capture.get() : nullptr;
}

// Unbuffered on purpose: every write reaches xsputn/overflow on the writing
// thread, which is what lets the thread decide where its text goes.
class DispatchBuffer final : public std::streambuf {
 public:
  explicit DispatchBuffer(std::streambuf* console) : console_(console) {}
  std::streambuf* console() const { return console_; }

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (CaptureBuffer* capture = current_capture()) {
      capture->append(std::string_view(text, static_cast<std::size_t>(count)));
      return count;
    }
    return console_->sputn(text, count);
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

  int sync() override { return current_capture() != nullptr ? 0 : console_->pubsync(); }

 private:
  std::streambuf* console_;
};

struct Installed {
  DispatchBuffer* out = nullptr;
  DispatchBuffer* err = nullptr;
  DispatchBuffer* log = nullptr;
};

Installed installed;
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

std::shared_ptr<ThreadContext> current_thread_context() {
  return tls_context != nullptr ? tls_context->shared_from_this() : nullptr;
}

ThreadContextScope::ThreadContextScope(std::shared_ptr<ThreadContext> context)
    : current_(std::move(context)), previous_(tls_context) {
  tls_context = current_.get();
}

ThreadContextScope::~ThreadContextScope() { tls_context = previous_; }

void write_case_output(std::string_view text) {
  if (CaptureBuffer* capture = current_capture()) {
    capture->append(text);
    return;
  }
  std::streambuf* err = console_stderr_buffer();
  err->sputn(text.data(), static_cast<std::streamsize>(text.size()));
  err->pubsync();
}

void install_capture() {
  std::call_once(install_once, [] {
    // Never freed: threads that cases started may write after the run ends.
    installed.out = new DispatchBuffer(std::cout.rdbuf());
    installed.err = new DispatchBuffer(std::cerr.rdbuf());
    installed.log = new DispatchBuffer(std::clog.rdbuf());
    std::cout.flush();
    std::cout.rdbuf(installed.out);
    std::cerr.rdbuf(installed.err);
    std::clog.rdbuf(installed.log);
  });
}

std::streambuf* console_stdout_buffer() {
  return installed.out != nullptr ? installed.out->console() : std::cout.rdbuf();
}

std::streambuf* console_stderr_buffer() {
  return installed.err != nullptr ? installed.err->console() : std::cerr.rdbuf();
}

}  // namespace runner
