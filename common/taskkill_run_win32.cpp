// The bounded tree kill on Windows: CreateProcessW with the command line the
// run's own tree kill has, no window, inheriting nothing.

#include <windows.h>

#include <algorithm>
#include <string>

#include "common/taskkill_run.hpp"
#include "common/text.hpp"

namespace common {

std::expected<TaskkillRun, Error> TaskkillRun::start(const std::filesystem::path& directory, std::uint32_t pid,
                                                     std::optional<std::uint64_t>) {
  const std::filesystem::path program = directory / "taskkill.exe";
  // CreateProcessW may write into the command line, so it has to be a mutable buffer. The pid is
  // digits only and needs no quoting: 4242 gives "taskkill" /PID 4242 /F /T.
  std::wstring command = L"\"taskkill\" /PID " + std::to_wstring(pid) + L" /F /T";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &info)) {
    return std::unexpected(Error::last_os_error([&] { return "CreateProcessW " + path_to_utf8(program); }));
  }
  CloseHandle(info.hThread);
  // The process handle passes to the result; while it is open, Windows does not reuse the pid.
  return TaskkillRun(info.dwProcessId, NativeHandle(reinterpret_cast<std::intptr_t>(info.hProcess)));
}

std::expected<std::uint32_t, Error> TaskkillRun::finish_by(std::chrono::steady_clock::time_point deadline) {
  const HANDLE process = reinterpret_cast<HANDLE>(process_.get());
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // A deadline already past gives a negative count; cast without the clamp it would become a huge
  // wait, and -1 would be INFINITE.
  const DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(std::clamp<long long>(left, 0, 1 << 30)));
  if (waited != WAIT_OBJECT_0) {
    // Read before TerminateProcess, which can overwrite the last error.
    Error error = waited == WAIT_TIMEOUT ? Error{0, "taskkill /PID", "not done by its deadline, ended"}
                                         : Error::last_os_error("WaitForSingleObject taskkill");
    TerminateProcess(process, 1);
    return std::unexpected(std::move(error));
  }
  DWORD code = 0;
  // Asked only after the wait has succeeded: a process still running would answer STILL_ACTIVE,
  // 259, as if that were its code.
  if (!GetExitCodeProcess(process, &code)) return std::unexpected(Error::last_os_error("GetExitCodeProcess taskkill"));
  return static_cast<std::uint32_t>(code);
}

}  // namespace common
