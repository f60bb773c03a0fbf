#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <initializer_list>
#include <mutex>

#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "runner/platform.hpp"

namespace runner::platform {

using common::Error;
using common::UniqueHandle;

std::expected<std::vector<std::string>, Error> command_line_arguments() {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return std::unexpected(Error::last_os_error("CommandLineToArgvW"));
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(common::narrow(words[i]));
  ::LocalFree(words);
  return args;
}

namespace {

// A standard handle that names nothing this process can use: a value that is
// no handle of ours (a parent that passed its own handles without letting
// us inherit them), which a file opened later could get, and would then
// receive the console's text; or, under Wine, the stand-in for a closed
// descriptor, which is a handle of a file on which every call fails. A
// missing handle (none given) is not among them: writers skip it.
bool names_nothing_usable(DWORD which, HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(ERROR_SUCCESS);
  const DWORD type = ::GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != ERROR_SUCCESS) return true;
  // Nothing else is tried on a pipe: a read or write of no bytes is
  // something its other end may see.
  if (type != FILE_TYPE_DISK) return false;
  DWORD done = 0;
  char none = 0;
  const BOOL used = which == STD_INPUT_HANDLE ? ::ReadFile(handle, &none, 0, &done, nullptr)
                                              : ::WriteFile(handle, &none, 0, &done, nullptr);
  return !used && ::GetLastError() == ERROR_INVALID_HANDLE;
}

}  // namespace

// Handles have no fixed numbers, but a value that names nothing now may name
// a report file later: such a standard handle is put on the null device
// first. (A missing one stays missing; where the runner writes, that is the
// null device too: output_win32.cpp.)
std::expected<void, Error> open_missing_standard_streams() {
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (!names_nothing_usable(which, ::GetStdHandle(which))) continue;
    const DWORD access = which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE;
    // Not inheritable: the process layer hands children copies of its own.
    HANDLE null_device = ::CreateFileW(L"\\\\.\\NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (null_device == INVALID_HANDLE_VALUE) return std::unexpected(Error::last_os_error("CreateFileW \\\\.\\NUL"));
    ::SetStdHandle(which, null_device);  // owned by the process from now on, as a standard handle is
  }
  return {};
}

unsigned logical_processor_count() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

bool stdout_is_color_terminal() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  // Consoles before Windows 10 show escape sequences as text: no colour there.
  return ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool name_current_thread(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607 on; older systems (and
  // some Wine versions) lack it, so it is looked up rather than linked.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return false;
  FARPROC found = ::GetProcAddress(kernel32, "SetThreadDescription");
  if (found == nullptr) return false;
  auto set_description = reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void (*)()>(found));
  HRESULT result = set_description(::GetCurrentThread(), common::widen(name).c_str());
  return SUCCEEDED(result);
}

struct NativeThread::Handle {
  UniqueHandle thread;
};

NativeThread::NativeThread(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
NativeThread::NativeThread(NativeThread&&) noexcept = default;
NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = std::move(other.handle_);
  }
  return *this;
}
NativeThread::~NativeThread() { join(); }

void NativeThread::join() {
  if (!handle_ || !handle_->thread) return;
  ::WaitForSingleObject(handle_->thread.get(), INFINITE);
  handle_->thread.reset();
}

namespace {

// Room for deep frames in a case; reserved address space only, committed as used.
constexpr SIZE_T case_stack_size = 8 * 1024 * 1024;

DWORD WINAPI thread_entry(LPVOID argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return 0;
}

// The refusals that mean "no resources right now" rather than a broken call.
bool is_momentary_shortage(DWORD code) {
  switch (code) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_MAX_THRDS_REACHED:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::expected<NativeThread, ThreadStartError> start_thread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  HANDLE thread = ::CreateThread(nullptr, case_stack_size, thread_entry, owned.get(),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    DWORD code = ::GetLastError();
    return std::unexpected(
        ThreadStartError{is_momentary_shortage(code), Error::from_os(static_cast<int>(code), "CreateThread")});
  }
  owned.release();
  auto handle = std::make_unique<NativeThread::Handle>();
  handle->thread.reset(thread);
  return NativeThread(std::move(handle));
}

// The system calls the console control handler on a thread of its own, so
// the callback may take locks; no pipe is needed as on POSIX.
namespace {

std::mutex handler_mutex;
std::function<void()>* handler_callback = nullptr;  // guarded by handler_mutex
std::atomic<bool> interrupted_once{false};

BOOL WINAPI on_console_control(DWORD type) {
  // The second request gets the default treatment, the end of the process,
  // but not before the first one's call has done its clean-up: the system
  // runs each request's handler on a thread of its own.
  if (interrupted_once.exchange(true)) {
    std::lock_guard wait_for_first(handler_mutex);
    return FALSE;
  }
  {
    std::lock_guard lock(handler_mutex);
    if (handler_callback == nullptr) return FALSE;
    (*handler_callback)();
  }
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Returning ends the process at once for these; the runner ends it
    // itself once its report is written.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

struct InterruptWatch::State {
  std::function<void()> callback;
};

std::expected<std::unique_ptr<InterruptWatch>, Error> InterruptWatch::start(std::function<void()> on_interrupt) {
  auto state = std::make_unique<State>();
  state->callback = std::move(on_interrupt);
  {
    std::lock_guard lock(handler_mutex);
    handler_callback = &state->callback;
  }
  interrupted_once.store(false);
  if (!::SetConsoleCtrlHandler(on_console_control, TRUE)) {
    std::lock_guard lock(handler_mutex);
    handler_callback = nullptr;
    return std::unexpected(Error::last_os_error("SetConsoleCtrlHandler"));
  }
  return std::make_unique<InterruptWatch>(std::move(state));
}

InterruptWatch::InterruptWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

InterruptWatch::~InterruptWatch() {
  ::SetConsoleCtrlHandler(on_console_control, FALSE);
  std::lock_guard lock(handler_mutex);
  handler_callback = nullptr;
}

bool interrupt_pending() { return false; }

// Windows raises no signal for a broken pipe: the write fails with ERROR_NO_DATA.
void keep_running_on_broken_pipe() {}

}  // namespace runner::platform
