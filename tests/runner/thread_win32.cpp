#include <windows.h>

#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "runner/thread.hpp"

namespace runner::platform {

using common::Error;
using common::UniqueHandle;

struct NativeThread::System {
  UniqueHandle thread;
};

void NativeThread::Join::operator()(System* thread) const {
  ::WaitForSingleObject(thread->thread.get(), INFINITE);
  delete thread;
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
  auto system = std::make_unique<NativeThread::System>();
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  HANDLE thread = ::CreateThread(nullptr, case_stack_size, thread_entry, owned.get(),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    DWORD code = ::GetLastError();
    return std::unexpected(
        ThreadStartError{is_momentary_shortage(code), Error::from_os(static_cast<int>(code), "CreateThread")});
  }
  owned.release();
  system->thread.reset(thread);
  return NativeThread(system.release());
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

}  // namespace runner::platform
