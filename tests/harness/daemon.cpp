#include "harness/daemon.hpp"

#include <iostream>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "harness/process/run_bounds.hpp"
#include "runner/check.hpp"
#include "runner/leaks.hpp"

namespace harness {

namespace {

constexpr std::string_view running_phrase = "daemon: running";

// How many lines of what taskkill wrote a give-up shows.
constexpr int shown_lines = 3;

Command daemon_command(const std::filesystem::path& daemon_exe, const std::filesystem::path& home,
                       std::string_view verb) {
  return Command{common::path_to_utf8(daemon_exe), {"daemon", std::string(verb)}, {{"KYR_HOME", common::path_to_utf8(home)}}, create_no_window};
}

RunLimits bounded(std::function<void(std::string_view)> on_stdout = {}) {
  return RunLimits{child_time_limit, RunLimits{}.output_grace, kept_output, std::move(on_stdout)};
}

// A failed read of a captured pipe fails the case with the generic report,
// whatever the command was; every other error is the caller's to judge.
void fail_on_read_error(const std::expected<Captured, RunError>& result, std::source_location where) {
  if (!result && result.error().stage == RunError::Stage::read) {
    runner::require(std::expected<void, RunError>(std::unexpected(result.error())), where);
  }
}

// A process the child left behind held its output past the grace: said in
// the case's output, since the verdict rests on what was read until then.
void tell_holders(const Captured& captured, std::string_view what) {
  for (const std::string& holder : captured.holding_output) {
    std::cout << what << " had ended, but " << holder
              << " still held its output a second later; judged on what was read until then\n";
  }
}

// The first lines of the text, each on a line of its own after a colon.
std::string first_lines(std::string_view text) {
  std::string out;
  int lines = 0;
  while (!text.empty() && lines < shown_lines) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      out += "\n    ";
      out += common::decode_utf8_lossy(line);
      ++lines;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string describe_lineage(Lineage lineage) {
  switch (lineage) {
    case Lineage::itself: return "it is the broker itself";
    case Lineage::gone: return "no running process has it";
    case Lineage::stranger: return "it is not a process of the daemon under test";
    case Lineage::descendant: break;
  }
  return "it is a process of the daemon under test";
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
  PhraseWatch watch(running_phrase);
  auto result = run_to_completion(daemon_command(daemon_exe, home, "status"),
                                  bounded([&](std::string_view piece) { watch.feed(piece); }));
  fail_on_read_error(result, where);
  // Neither the exit code nor standard error has a say: the answer is on standard output alone.
  const Captured captured = runner::require(std::move(result), "run kyr daemon status", where);
  if (captured.ended_at_limit) runner::fail("run kyr daemon status: " + describe_limit(child_time_limit), where);
  tell_holders(captured, "kyr daemon status");
  return watch.found();
}

std::string TreeKill::describe() const {
  const std::string command = "taskkill /PID " + std::to_string(pid) + " /F /T";
  switch (kind) {
    case Kind::not_started: return command + " could not be started: " + error;
    case Kind::ended_at_limit: return command + " was " + describe_limit(child_time_limit);
    case Kind::not_the_daemons: return "pid " + std::to_string(pid) + " was not killed: " + describe_lineage(lineage);
    case Kind::ran: break;
  }
  return command + " exited with code " + std::to_string(exit_code) + first_lines;
}

TreeKill kill_process_tree(Pid pid, std::source_location where) {
  Command command{"taskkill", {"/PID", std::to_string(pid), "/F", "/T"}, {}, create_no_window};
  auto result = run_to_completion(command, bounded());
  // How taskkill ends is never judged: the cases rely on nothing it reports.
  fail_on_read_error(result, where);
  TreeKill kill;
  kill.pid = pid;
  if (!result) {
    kill.kind = TreeKill::Kind::not_started;
    kill.error = result.error().describe();
    return kill;
  }
  tell_holders(*result, "taskkill");
  if (result->ended_at_limit) {
    kill.kind = TreeKill::Kind::ended_at_limit;
    std::cout << kill.describe() << "\n";
    return kill;
  }
  kill.exit_code = result->exit_code;
  kill.first_lines = first_lines(result->out + result->err);
  return kill;
}

TreeKill kill_daemon_tree(const DaemonProcess& daemon, Pid pid, std::source_location where) {
  if (const Lineage lineage = daemon.lineage_of(pid); lineage != Lineage::descendant) {
    TreeKill refused;
    refused.kind = TreeKill::Kind::not_the_daemons;
    refused.pid = pid;
    refused.lineage = lineage;
    return refused;
  }
  return kill_process_tree(pid, where);
}

void stop_daemon(DaemonProcess& daemon) {
  (void)daemon.terminate();
  (void)daemon.wait_for_exit();
}

void end_and_report_leaks(const std::filesystem::path& home) {
  for (std::string& leak : cleanup::end_leftovers_of(home)) runner::report_leak(std::move(leak));
}

void tell_what_was_seen(DaemonProcess& daemon, const ReadinessFile& readiness_file, std::optional<Pid> old_pid,
                        const std::optional<TreeKill>& last_kill) {
  std::string readiness = readiness_file.describe();
  if (old_pid && readiness == "names pid " + std::to_string(*old_pid)) readiness += ", the old one";
  std::cout << "seen when giving up:\n"
            << "  broker (pid " << daemon.pid() << "): " << describe(daemon.still_running()) << "\n"
            << "  brain.ready: " << readiness << "\n"
            << "  last tree kill: " << (last_kill ? last_kill->describe() : std::string("none")) << "\n";
}

}  // namespace harness
