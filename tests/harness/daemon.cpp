#include "harness/daemon.hpp"

#include <string>
#include <utility>

#include "common/text.hpp"
#include "runner/check.hpp"

namespace harness {

namespace {

constexpr std::string_view running_phrase = "daemon: running";

Command daemon_command(const std::filesystem::path& daemon_exe, const std::filesystem::path& home,
                       std::string_view verb) {
  return Command{common::path_to_utf8(daemon_exe), {"daemon", std::string(verb)}, {{"KYR_HOME", common::path_to_utf8(home)}}, create_no_window};
}

// A failed read of a captured pipe fails the case with the generic report,
// whatever the command was; every other error is the caller's to judge.
void fail_on_read_error(const std::expected<Captured, RunError>& result, std::source_location where) {
  if (!result && result.error().stage == RunError::Stage::read) {
    runner::require(std::expected<void, RunError>(std::unexpected(result.error())), where);
  }
}

}  // namespace

DaemonProcess start_daemon(const std::filesystem::path& daemon_exe, const std::filesystem::path& home,
                           std::source_location where) {
  std::expected<cleanup::ListedProcess, Error> started = cleanup::start_listed(daemon_command(daemon_exe, home, "run"));
  cleanup::ListedProcess listed = runner::require(std::move(started), "spawn kyr daemon run", where);
  return DaemonProcess(std::move(listed.process), std::move(listed.entry));
}

bool daemon_reports_running(const std::filesystem::path& daemon_exe, const std::filesystem::path& home,
                            std::source_location where) {
  auto result = run_to_completion(daemon_command(daemon_exe, home, "status"));
  fail_on_read_error(result, where);
  // Neither the exit code nor standard error has a say: the answer is on standard output alone.
  const Captured captured = runner::require(std::move(result), "run kyr daemon status", where);
  return common::decode_utf8_lossy(captured.out).find(running_phrase) != std::string::npos;
}

void kill_process_tree(Pid pid, std::source_location where) {
  Command command{"taskkill", {"/PID", std::to_string(pid), "/F", "/T"}, {}, create_no_window};
  // What taskkill writes and how it ends are thrown away: the cases rely on
  // nothing it reports.
  fail_on_read_error(run_to_completion(command), where);
}

void stop_daemon(DaemonProcess& daemon) {
  (void)daemon.terminate();
  (void)daemon.wait_for_exit();
}

}  // namespace harness
