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
  // KYR_HOME goes into the child's environment only, so this process's own variables stay
  // untouched and each command can name a different home.
  return Command{common::path_to_utf8(daemon_exe), {"daemon", std::string(verb)}, {{"KYR_HOME", common::path_to_utf8(home)}}, create_no_window};
}

RunLimits bounded(std::function<void(std::string_view)> on_stdout = {}) {
  // The initializers are positional and must follow the member order of RunLimits; the grace keeps
  // that type's own default.
  return RunLimits{child_time_limit, RunLimits{}.output_grace, kept_output, std::move(on_stdout)};
}

// A failed read of a captured pipe fails the case with the generic report,
// whatever the command was; every other error is the caller's to judge.
void fail_on_read_error(const std::expected<Captured, RunError>& result, std::source_location where) {
  if (!result && result.error().stage == RunError::Stage::read) {
    // Only the error is copied into a void result, so on the other paths the caller still holds
    // its result whole.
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

// How long a line of a child's output may be in a report.
constexpr std::size_t shown_line_bytes = 200;

// A line as a report shows it: control characters as \xNN (a terminal
// reading them would obey them), cut at shown_line_bytes.
std::string escaped(std::string_view line) {
  std::string out;
  for (const char c : line) {
    if (out.size() >= shown_line_bytes) {
      out += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      constexpr char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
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
      out += escaped(common::decode_utf8_lossy(line));
      ++lines;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Left alone after taskkill said it had ended it: given a moment to go.
constexpr std::chrono::milliseconds kill_grace{2000};

}  // namespace

std::string lineage_words(Lineage lineage) {
  switch (lineage) {
    case Lineage::itself: return "is the broker itself";
    case Lineage::gone: return "is not a running process";
    case Lineage::stranger: return "is not a process of the daemon under test";
    case Lineage::descendant: break;
  }
  return "is a process of the daemon under test";
}

DaemonProcess start_daemon(const std::filesystem::path& daemon_exe, const std::filesystem::path& home,
                           std::source_location where) {
  std::expected<cleanup::ListedProcess, Error> started = cleanup::start_listed(daemon_command(daemon_exe, home, "run"));
  cleanup::ListedProcess listed = runner::require(std::move(started), "spawn kyr daemon run", where);
  // The process and its clean-up entry move together, so the daemon stays listed for as long as
  // the returned object holds the entry.
  return DaemonProcess(std::move(listed.process), std::move(listed.entry));
}

StatusProbe probe_status(const std::filesystem::path& daemon_exe, const std::filesystem::path& home,
                         std::source_location where) {
  PhraseWatch watch(running_phrase);
  auto result = run_to_completion(daemon_command(daemon_exe, home, "status"),
                                  bounded([&](std::string_view piece) { watch.feed(piece); }));
  fail_on_read_error(result, where);
  // Neither the exit code nor standard error has a say: the answer is on standard output alone.
  Captured captured = runner::require(std::move(result), "run kyr daemon status", where);
  if (captured.ended_at_limit) runner::fail("run kyr daemon status: " + describe_limit(child_time_limit), where);
  tell_holders(captured, "kyr daemon status");
  return StatusProbe{watch.found(), captured.exit_code, std::move(captured.out), std::move(captured.err)};
}

bool daemon_reports_running(const std::filesystem::path& daemon_exe, const std::filesystem::path& home,
                            std::source_location where) {
  return probe_status(daemon_exe, home, where).running;
}

std::string StatusProbe::describe() const {
  // Each stream's lines one step in from its name.
  auto stream = [](std::string_view name, const std::string& text) {
    std::string lines;
    for (char c : first_lines(text)) lines += c == '\n' ? std::string("\n  ") : std::string(1, c);
    return "\n    " + std::string(name) + (lines.empty() ? ": nothing" : ":" + lines);
  };
  std::string text = "kyr daemon status exited with code " + std::to_string(exit_code);
  text += running ? ", saying \"daemon: running\"" : ", without \"daemon: running\" on its stdout";
  return text + stream("stdout", out) + stream("stderr", err);
}

std::optional<std::string> TreeKill::harness_failure() const {
  switch (kind) {
    case Kind::not_started:
    case Kind::not_judged: return describe();
    case Kind::ran:
      if (survived || !unconfirmed.empty()) return describe();
      break;
    default: break;
  }
  return std::nullopt;
}

std::string TreeKill::describe() const {
  const std::string command = "taskkill /PID " + std::to_string(pid) + " /F /T";
  switch (kind) {
    case Kind::not_started: return command + " could not be started: " + error;
    case Kind::ended_at_limit: return command + " was " + describe_limit(child_time_limit);
    case Kind::not_the_daemons: return "pid " + std::to_string(pid) + " was not killed: it " + lineage_words(lineage);
    case Kind::broker_ended:
      return "pid " + std::to_string(pid) + " was not killed: the broker had ended (" + harness::describe(broker) +
             "), so nothing could be proved the daemon's";
    case Kind::not_judged:
      return "pid " + std::to_string(pid) + " was not killed: whether it is the daemon's could not be read: " + error;
    case Kind::ran: break;
  }
  std::string text = command + " exited with code " + std::to_string(exit_code);
  if (survived) text += ", but pid " + std::to_string(pid) + " still ran " + std::to_string(kill_grace.count() / 1000) + " s later";
  if (!unconfirmed.empty()) text += ", but whether pid " + std::to_string(pid) + " ended could not be told: " + unconfirmed;
  return text + first_lines;
}

TreeKill kill_process_tree(Pid pid, std::source_location where) { return kill_process_tree(pid, {}, where); }

TreeKill kill_process_tree(Pid pid, std::vector<EnvVar> identity, std::source_location where) {
  Command command{"taskkill", {"/PID", std::to_string(pid), "/F", "/T"}, std::move(identity), create_no_window};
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

namespace {

TreeKill refusal(TreeKill::Kind kind, Pid pid) {
  TreeKill refused;
  refused.kind = kind;
  refused.pid = pid;
  return refused;
}

// Once the broker has ended every lineage is gone: that is the broker's end,
// and is named so.
std::optional<TreeKill> broker_end(DaemonProcess& daemon, Pid pid) {
  const StillRunning broker = daemon.still_running();
  if (broker.state != RunState::exited) return std::nullopt;
  TreeKill refused = refusal(TreeKill::Kind::broker_ended, pid);
  refused.broker = broker;
  return refused;
}

}  // namespace

TreeKill kill_daemon_tree(DaemonProcess& daemon, Pid pid, std::source_location where) {
  if (auto ended = broker_end(daemon, pid)) return *ended;
  auto held = daemon.hold_descendant(pid);
  if (!held) {
    TreeKill refused = refusal(TreeKill::Kind::not_judged, pid);
    refused.error = held.error().describe();
    return refused;
  }
  if (held->lineage != Lineage::descendant) {
    if (auto ended = broker_end(daemon, pid)) return *ended;
    TreeKill refused = refusal(TreeKill::Kind::not_the_daemons, pid);
    refused.lineage = held->lineage;
    return refused;
  }
  // Held until taskkill has returned, and let go (continued, if it still
  // runs) whatever became of the kill.
  TreeKill kill = kill_process_tree(pid, held->held.identity_for_tree_kill(), where);
  if (kill.kind == TreeKill::Kind::ran && kill.exit_code == 0) {
    const auto ended = held->held.ended_within(kill_grace);
    if (!ended) kill.unconfirmed = ended.error().describe();
    if (ended && !*ended) kill.survived = true;
  }
  return kill;
}

void stop_daemon(DaemonProcess& daemon) {
  const auto terminated = daemon.terminate();
  const auto waited = daemon.wait_for_exit_within(stop_time_limit);
  if (waited && *waited) return;
  std::cout << "kyr daemon run (pid " << daemon.pid() << ") was terminated ("
            << (terminated ? std::string("the kill was sent") : "the kill failed: " + terminated.error().describe())
            << ") but "
            << (waited ? "had not ended " + std::to_string(stop_time_limit.count() / 1000) + " s later"
                       : "its end could not be awaited: " + waited.error().describe())
            << "; left to the end of the run\n";
}

void end_and_report_leaks(const std::filesystem::path& home) {
  for (std::string& leak : cleanup::end_leftovers_of(home)) runner::report_leak(std::move(leak));
}

std::string what_was_seen(std::string_view heading, DaemonProcess& daemon, const ReadinessFile& readiness_file,
                          const Evidence& evidence) {
  std::string readiness = readiness_file.describe();
  // The first brain's pid is "the old one" once its tree has been killed.
  if (evidence.last_kill && evidence.old_pid && readiness == "names pid " + std::to_string(*evidence.old_pid)) {
    readiness += ", the old one";
  }
  std::string seen(heading);
  seen += "\n  broker (pid " + std::to_string(daemon.pid()) + "): " + describe(daemon.still_running()) + "\n";
  seen += "  brain.ready: " + readiness + "\n";
  seen += "  last tree kill: " + (evidence.last_kill ? evidence.last_kill->describe() : std::string("none")) + "\n";
  if (evidence.last_status) seen += "  last status: " + evidence.last_status->describe() + "\n";
  return seen;
}

}  // namespace harness
