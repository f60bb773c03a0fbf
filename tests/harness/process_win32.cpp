// The process layer on Windows: CreateProcessW with a command line and an
// environment block built by the portable core, the three standard handles
// passed explicitly, and captured output on named pipes read with overlapped
// I/O, both at once.

#include <windows.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "common/wide.hpp"
#include "harness/process.hpp"
#include "harness/terminate_refusal.hpp"

namespace harness {

using common::UniqueHandle;

struct StartedProcess::Impl {
  UniqueHandle process;
  UniqueHandle thread;
  DWORD pid = 0;
};

namespace {

// Serialises the creation of children across every thread of the program.
// bInheritHandles hands a child every inheritable handle of the process, not
// only its three: inheritable handles therefore exist only under this lock,
// made for one child and closed before the next one is created.
std::mutex child_creation_lock;

// The code is read first: building the context text may reset it.
Error last_error(const char* call) {
  const auto code = static_cast<int>(GetLastError());
  return Error::from_os(code, call);
}
Error last_error(const char* call, const std::filesystem::path& subject) {
  const auto code = static_cast<int>(GetLastError());
  return Error::from_os(code, std::string(call) + " " + common::path_to_utf8(subject));
}
Error last_error(const char* call, DWORD pid) {
  const auto code = static_cast<int>(GetLastError());
  return Error::from_os(code, std::string(call) + " " + std::to_string(pid));
}

// --- finding the program ------------------------------------------------------

// The form of a path that the file system takes at any length. Paths of
// MAX_PATH characters or more reach it only with the "\\?\" prefix, which
// turns off every rewriting: so the prefix goes before the full, normalised
// path ("..", "." and "/" resolved as CreateProcessW itself would). Shorter
// paths stay as they are, so that a child sees the usual form of its own name.
std::filesystem::path long_path_form(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.starts_with(LR"(\\?\)") || text.starts_with(LR"(\\.\)")) return path;
  const auto full = common::fill_wide_buffer("GetFullPathNameW", [&](wchar_t* buffer, DWORD size) {
    return GetFullPathNameW(text.c_str(), size, buffer, nullptr);
  });
  if (!full || full->size() < MAX_PATH) return path;
  if (full->starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full->substr(2);
  return LR"(\\?\)" + *full;
}

std::expected<std::filesystem::path, Error> resolve_program(const std::string& name) {
  std::vector<std::filesystem::path> first_dirs;
  if (auto self = common::executable_path()) first_dirs.push_back(self->parent_path());
  if (auto dir = common::fill_wide_buffer("GetSystemDirectoryW",
                                          [](wchar_t* b, DWORD n) { return GetSystemDirectoryW(b, n); })) {
    first_dirs.emplace_back(std::move(*dir));
  }
  if (auto dir = common::fill_wide_buffer("GetWindowsDirectoryW",
                                          [](wchar_t* b, DWORD n) { return GetWindowsDirectoryW(b, n); })) {
    first_dirs.emplace_back(std::move(*dir));
  }
  // PATH stays UTF-16: a directory whose name holds a lone surrogate is still found.
  const std::wstring path_value = common::environment_variable(L"PATH").value_or(std::wstring());
  return search_program(name, first_dirs, std::wstring_view(path_value), PathStyle::windows,
                        [](const std::filesystem::path& candidate) {
                          return GetFileAttributesW(long_path_form(candidate).c_str()) != INVALID_FILE_ATTRIBUTES;
                        });
}

// --- environment ----------------------------------------------------------------

// The environment stays in UTF-16 from GetEnvironmentStringsW to
// CreateProcessW: Windows allows any sequence of 16-bit units in it, lone
// surrogates included, which a round trip through UTF-8 would replace.
int compare_names_ordinal_ignore_case(std::wstring_view a, std::wstring_view b) {
  switch (CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE)) {
    case CSTR_LESS_THAN:
      return -1;
    case CSTR_EQUAL:
      return 0;
    case CSTR_GREATER_THAN:
      return 1;
    default:  // cannot fail for valid lengths; keep the order total anyway
      return a.compare(b);
  }
}

struct EnvironmentStringsDeleter {
  void operator()(wchar_t* block) const { FreeEnvironmentStringsW(block); }
};

std::expected<std::vector<WideEnvVar>, Error> current_environment() {
  const std::unique_ptr<wchar_t, EnvironmentStringsDeleter> block(GetEnvironmentStringsW());
  if (!block) return std::unexpected(last_error("GetEnvironmentStringsW"));
  std::vector<WideEnvVar> vars;
  for (const wchar_t* entry = block.get(); *entry != L'\0';) {
    const std::wstring_view text(entry);
    entry += text.size() + 1;
    // Names such as "=C:", which hold the current directory of each drive,
    // begin with "=": the separator is the first "=" after the first character.
    const std::size_t equals = text.find(L'=', 1);
    if (equals == std::wstring_view::npos) continue;
    vars.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  return vars;
}

// The command's own variables (KYR_HOME and its value) are the only text converted.
std::vector<WideEnvVar> widened(const std::vector<EnvVar>& vars) {
  std::vector<WideEnvVar> wide;
  wide.reserve(vars.size());
  for (const auto& [name, value] : vars) wide.emplace_back(common::widen(name), common::widen(value));
  return wide;
}

// "NAME=value\0" for each variable, then the closing "\0".
std::wstring environment_block(const std::vector<WideEnvVar>& vars) {
  std::wstring block;
  for (const auto& [name, value] : vars) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  if (vars.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// --- the child's start ------------------------------------------------------------

// Everything CreateProcessW takes that does not depend on the standard handles.
struct Prepared {
  std::filesystem::path application;
  std::wstring command_line;                // CreateProcessW may write into it
  std::optional<std::wstring> environment;  // nothing: the child inherits ours unchanged
  DWORD creation_flags = 0;
};

std::expected<Prepared, Error> prepare(const Command& command) {
  auto application = resolve_program(command.program);
  if (!application) return std::unexpected(application.error());
  Prepared prepared;
  prepared.application = std::move(*application);
  prepared.command_line = common::widen(windows_command_line(command.program, command.args));
  if (!command.env_set.empty()) {
    auto parent = current_environment();
    if (!parent) return std::unexpected(parent.error());
    prepared.environment =
        environment_block(merge_environment(*parent, widened(command.env_set), compare_names_ordinal_ignore_case));
  }
  prepared.creation_flags = command.creation_flags | create_unicode_environment;
  return prepared;
}

// The child's copies of its standard handles, inheritable; empty for a stream it lacks.
struct ChildStreams {
  UniqueHandle input;
  UniqueHandle output;
  UniqueHandle error;
};

struct ProcessHandles {
  UniqueHandle process;
  UniqueHandle thread;
  DWORD pid = 0;
};

// Call with child_creation_lock held.
std::expected<ProcessHandles, Error> create_process(Prepared& prepared, const ChildStreams& streams) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (streams.input || streams.output || streams.error) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = streams.input.get();
    startup.hStdOutput = streams.output.get();
    startup.hStdError = streams.error.get();
  }
  PROCESS_INFORMATION info{};
  void* environment = prepared.environment ? prepared.environment->data() : nullptr;
  // The application name is limited to MAX_PATH unless it is in its long form.
  const std::filesystem::path application = long_path_form(prepared.application);
  if (!CreateProcessW(application.c_str(), prepared.command_line.data(), nullptr, nullptr, TRUE,
                      prepared.creation_flags, environment, nullptr, &startup, &info)) {
    return std::unexpected(last_error("CreateProcessW", prepared.application));
  }
  return ProcessHandles{UniqueHandle(info.hProcess), UniqueHandle(info.hThread), info.dwProcessId};
}

// An inheritable copy of one of our own standard handles; empty when we lack the stream.
// `name` is the call's context, e.g. "DuplicateHandle stdout".
std::expected<UniqueHandle, Error> inheritable_copy_of_std(DWORD which, const char* name) {
  const HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return UniqueHandle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(last_error(name));
  }
  return UniqueHandle(copy);
}

SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

std::expected<UniqueHandle, Error> open_null_for_reading() {
  SECURITY_ATTRIBUTES attributes = inheritable();
  UniqueHandle null_device(CreateFileW(L"\\\\.\\NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_device) return std::unexpected(last_error("CreateFileW \\\\.\\NUL"));
  return null_device;
}

// A pipe for one captured stream. Anonymous pipes cannot be read with
// overlapped I/O, so each is a named pipe with a name of its own: our read end
// overlapped and not inheritable, the child's write end synchronous, as a
// child expects its standard handles to be, and inheritable.
struct CapturePipe {
  UniqueHandle read_end;
  UniqueHandle write_end;
};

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

// --- reading the captured pipes -------------------------------------------------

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

// --- waiting ------------------------------------------------------------------------

std::expected<ExitCode, Error> exit_code_of(HANDLE process, DWORD pid) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return std::unexpected(last_error("GetExitCodeProcess", pid));
  return static_cast<ExitCode>(code);
}

std::expected<ExitCode, Error> wait_for(HANDLE process, DWORD pid) {
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(last_error("WaitForSingleObject", pid));
  }
  return exit_code_of(process, pid);
}

Error released_error(const char* what) {
  return Error::from_os(ERROR_INVALID_HANDLE, std::string(what) + " a released process");
}

}  // namespace

// --- StartedProcess --------------------------------------------------------------------

StartedProcess::StartedProcess() = default;
StartedProcess::StartedProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StartedProcess::StartedProcess(StartedProcess&&) noexcept = default;
StartedProcess& StartedProcess::operator=(StartedProcess&&) noexcept = default;
StartedProcess::~StartedProcess() = default;

Pid StartedProcess::pid() const { return impl_ ? static_cast<Pid>(impl_->pid) : 0; }

StillRunning StartedProcess::still_running() {
  if (!impl_) return {};
  switch (WaitForSingleObject(impl_->process.get(), 0)) {
    case WAIT_TIMEOUT:
      return {RunState::not_exited, 0};
    case WAIT_OBJECT_0:
      if (auto code = exit_code_of(impl_->process.get(), impl_->pid)) return {RunState::exited, *code};
      return {};
    default:
      return {};
  }
}

std::expected<void, Error> StartedProcess::terminate() {
  if (!impl_) return std::unexpected(released_error("terminate"));
  if (TerminateProcess(impl_->process.get(), 1)) return {};
  const DWORD code = GetLastError();
  Error refusal = Error::from_os(static_cast<int>(code), "TerminateProcess " + std::to_string(impl_->pid));
  return settle_terminate_refusal(std::move(refusal), code == ERROR_ACCESS_DENIED, [this] { return still_running(); });
}

std::expected<ExitCode, Error> StartedProcess::wait_for_exit() {
  if (!impl_) return std::unexpected(released_error("wait for"));
  return wait_for(impl_->process.get(), impl_->pid);
}

void StartedProcess::release() { impl_.reset(); }

// --- the two ways of running a child -------------------------------------------------

std::expected<StartedProcess, Error> start_inherited(const Command& command) {
  auto prepared = prepare(command);
  if (!prepared) return std::unexpected(prepared.error());

  std::expected<ProcessHandles, Error> child;
  {
    std::lock_guard lock(child_creation_lock);
    ChildStreams streams;
    for (auto [which, slot, name] : {std::tuple{STD_INPUT_HANDLE, &streams.input, "DuplicateHandle stdin"},
                                     std::tuple{STD_OUTPUT_HANDLE, &streams.output, "DuplicateHandle stdout"},
                                     std::tuple{STD_ERROR_HANDLE, &streams.error, "DuplicateHandle stderr"}}) {
      auto copy = inheritable_copy_of_std(which, name);
      if (!copy) return std::unexpected(copy.error());
      *slot = std::move(*copy);
    }
    child = create_process(*prepared, streams);
    // The child's copies close here, still under the lock.
  }
  if (!child) return std::unexpected(child.error());

  auto impl = std::make_unique<StartedProcess::Impl>();
  impl->process = std::move(child->process);
  impl->thread = std::move(child->thread);
  impl->pid = child->pid;
  return StartedProcess(std::move(impl));
}

std::expected<Captured, RunError> run_to_completion(const Command& command) {
  auto start_error = [](Error error) { return std::unexpected(RunError{RunError::Stage::start, std::move(error)}); };
  auto prepared = prepare(command);
  if (!prepared) return start_error(prepared.error());

  ProcessHandles child;
  UniqueHandle out_read;
  UniqueHandle err_read;
  {
    std::lock_guard lock(child_creation_lock);
    auto null_in = open_null_for_reading();
    if (!null_in) return start_error(null_in.error());
    auto out_pipe = make_capture_pipe();
    if (!out_pipe) return start_error(out_pipe.error());
    auto err_pipe = make_capture_pipe();
    if (!err_pipe) return start_error(err_pipe.error());

    const ChildStreams streams{std::move(*null_in), std::move(out_pipe->write_end), std::move(err_pipe->write_end)};
    auto created = create_process(*prepared, streams);
    if (!created) return start_error(created.error());
    child = std::move(*created);
    out_read = std::move(out_pipe->read_end);
    err_read = std::move(err_pipe->read_end);
    // The null device and both write ends close here, still under the lock:
    // from now on only the child holds the write ends, so its exit ends the pipes.
  }

  Captured captured;
  if (auto drained = drain(out_read.get(), err_read.get(), captured.out, captured.err); !drained) {
    return std::unexpected(RunError{RunError::Stage::read, drained.error()});
  }
  auto code = wait_for(child.process.get(), child.pid);
  if (!code) return std::unexpected(RunError{RunError::Stage::wait, code.error()});
  captured.exit_code = *code;
  return captured;
}

}  // namespace harness
