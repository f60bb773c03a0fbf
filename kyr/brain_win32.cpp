#include <string>

#include "common/environment.hpp"
#include "common/process_win32.hpp"
#include "common/text.hpp"
#include "common/wide.hpp"
#include "kyr/cli.hpp"
#include "kyr/daemon.hpp"
#include "kyr/win32.hpp"

namespace kyr {

int run_brain(std::uint32_t broker_pid) {
  // The broker's job ends us when the broker ends, however it ends; the wait
  // on the broker itself is what ends a brain started by hand outside a job.
  const win32::UniqueHandle broker(OpenProcess(SYNCHRONIZE, FALSE, broker_pid));
  if (!broker) return exit_failure;
  WaitForSingleObject(broker.get(), INFINITE);
  return exit_failure;
}

}  // namespace kyr

namespace kyr::win32 {

std::expected<UniqueHandle, Error> enter_kill_on_close_job() {
  auto made = common::kill_on_close_job();
  if (!made) return std::unexpected(made.error());
  UniqueHandle job = std::move(*made);
  // The broker joins the job itself rather than putting each brain into it
  // after a suspended start: a broker killed between the start and the
  // assignment would leave a suspended brain that nothing ever ends. We hold
  // the only handle, so the job closes, and kills, when we end; ending
  // ourselves that way is harmless, since we are ending already.
  if (!AssignProcessToJobObject(job.get(), GetCurrentProcess())) {
    return std::unexpected(Error::last_os_error("AssignProcessToJobObject"));
  }
  return job;
}

std::expected<BrainProcess, Error> spawn_brain(DWORD broker_pid) {
  auto executable = common::executable_path();
  if (!executable) return std::unexpected(executable.error());
  const std::wstring& program = executable->native();
  // An executable's path holds no double quote, and cannot end in a backslash.
  std::wstring command_line = L"\"" + program + L"\" " + std::wstring(brain_argument.begin(), brain_argument.end()) +
                              L" " + std::to_wstring(broker_pid);
  // No console (no console host to start, no Ctrl+C meant for the broker) and
  // none of our handles: the brain writes nothing, and must not hold open the
  // pipes of whoever started the broker.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &info)) {
    return std::unexpected(Error::last_os_error([&] { return "CreateProcessW " + common::narrow(program); }));
  }
  CloseHandle(info.hThread);
  return BrainProcess{UniqueHandle(info.hProcess), info.dwProcessId};
}

std::string describe_exit(DWORD code) {
  // Exit codes from 0xC0000000 up are NTSTATUS errors: an unhandled exception.
  if (code >= 0xC0000000u) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) hex += digits[(code >> shift) & 0xf];
    return "ended by exception " + hex;
  }
  return "exited with code " + std::to_string(code);
}

}  // namespace kyr::win32
