// brain_split as a whole program: the listing points at the cases' real
// source, a passing run leaves nothing behind, and every failure path (driven
// by a misbehaving daemon) fails the right case with the exact message,
// leaves the other case undisturbed, and terminates daemons exactly where the
// give-ups do.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness/process.hpp"

namespace fs = std::filesystem;
using harness::Captured;
using harness::Command;

namespace {

// A directory of the test's own, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "brain_split_test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  bool empty() const { return fs::is_empty(path_); }

 private:
  fs::path path_;
};

struct CaseOutcome {
  std::string event;   // "ok" or "failed"
  std::string output;  // captured output with the failure report
};

struct ProgramRun {
  Captured captured;
  std::map<std::string, CaseOutcome> cases;
};

ProgramRun run_brain_split(const fs::path& exe, std::vector<std::pair<std::string, std::string>> env,
                    std::vector<std::string> args = {"--format", "json"}) {
  auto result = harness::run_to_completion(Command{exe.string(), std::move(args), std::move(env)});
  if (!result) {
    ADD_FAILURE() << "could not run " << exe << ": " << result.error().describe();
    return {};
  }
  ProgramRun run{*result, {}};
  std::istringstream lines(run.captured.out);
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || event.value("type", "") != "test") continue;
    const std::string kind = event.value("event", "");
    if (kind == "ok" || kind == "failed") {
      run.cases[event.value("name", "")] = CaseOutcome{kind, event.value("stdout", "")};
    }
  }
  return run;
}

// State of a process in /proc; zombies and missing processes count as ended.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

// The misbehaving daemon's processes, from the records it leaves in its log dir.
std::vector<std::pair<std::string, int>> recorded(const fs::path& log) {
  std::vector<std::pair<std::string, int>> processes;
  for (const auto& entry : fs::directory_iterator(log)) {
    const std::string name = entry.path().filename().string();
    const auto dot = name.find('.');
    processes.emplace_back(name.substr(0, dot), std::stoi(name.substr(dot + 1)));
  }
  return processes;
}

constexpr const char* broker_case = "broker_survives_brain_kill_and_respawns_it";
constexpr const char* seed_case = "seed_anchor_survives_brain_cycle";

struct Behaviour {
  const char* mode;
  const char* broker_message;  // nullptr: the case passes
  const char* seed_message;
  int brokers_left_running;    // where a failed check leaves the daemon up on purpose
};

const Behaviour behaviours[] = {
    {"never_ready", "brain child never signalled ready (no brain.ready breadcrumb)",
     "brain child never signalled ready", 0},
    {"status_never_running", nullptr, "seed anchor must answer once the daemon is up", 1},
    {"status_drops_while_brain_down", nullptr,
     "seed anchor dropped during a brain respawn \u2014 it must not ride the brain", 1},
    {"never_respawns", "supervisor did not respawn the brain after it was killed",
     "supervisor did not respawn the brain", 0},
    {"broker_exits_once_ready", "broker must still be running after the brain came up",
     "seed anchor must answer once the daemon is up", 0},
    {"broker_exits_after_respawn", "broker must survive the brain death (it is the always-up anchor)",
     "broker must survive the brain cycle (it is the anchor)", 0},
    {"phrase_stderr_only", nullptr, "seed anchor must answer once the daemon is up", 1},
    {"phrase_exit1", nullptr, nullptr, 0},
};

// The failure report holds the message on a line of its own.
bool report_has_line(const std::string& output, const std::string& message) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line == message) return true;
  }
  return false;
}

void expect_case(const ProgramRun& run, const char* name, const char* message) {
  SCOPED_TRACE(name);
  auto it = run.cases.find(name);
  ASSERT_NE(it, run.cases.end()) << "no outcome; stdout:\n" << run.captured.out;
  if (message == nullptr) {
    EXPECT_EQ(it->second.event, "ok") << it->second.output;
  } else {
    EXPECT_EQ(it->second.event, "failed");
    EXPECT_TRUE(report_has_line(it->second.output, message))
        << "expected the message \"" << message << "\" in:\n" << it->second.output;
  }
}

struct BehaviourRun {
  ScratchDir tmp, log;
  ProgramRun run;
};

TEST(BrainSplitFailurePaths, EachMisbehaviourFailsTheRightCaseWithItsMessage) {
  // The give-ups wait 30 seconds each by design: all behaviours run at once.
  std::vector<std::unique_ptr<BehaviourRun>> runs;
  std::vector<std::future<void>> pending;
  for (const Behaviour& b : behaviours) {
    runs.push_back(std::make_unique<BehaviourRun>());
    BehaviourRun* r = runs.back().get();
    pending.push_back(std::async(std::launch::async, [r, &b] {
      r->run = run_brain_split(BRAIN_SPLIT_FAKE, {{"KYR_FAKE_MODE", b.mode},
                                                  {"KYR_FAKE_LOG", r->log.path().string()},
                                                  {"TMPDIR", r->tmp.path().string()}});
    }));
  }
  for (auto& p : pending) p.get();

  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Behaviour& b = behaviours[i];
    BehaviourRun& r = *runs[i];
    SCOPED_TRACE(b.mode);
    const bool any_failure = b.broker_message || b.seed_message;
    EXPECT_EQ(r.run.captured.exit_code, any_failure ? 101u : 0u) << r.run.captured.out << r.run.captured.err;
    expect_case(r.run, broker_case, b.broker_message);
    expect_case(r.run, seed_case, b.seed_message);
    EXPECT_TRUE(r.tmp.empty()) << "a home directory was left behind";

    int brokers_running = 0;
    for (const auto& [role, pid] : recorded(r.log.path())) {
      if (role == "broker" && alive(pid)) ++brokers_running;
    }
    EXPECT_EQ(brokers_running, b.brokers_left_running);
    // What a failure path leaves running on purpose ends here, by pid.
    for (const auto& [role, pid] : recorded(r.log.path())) {
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  }
}

TEST(BrainSplitFailurePaths, MissingDaemonFailsBothCasesAtTheStart) {
  ScratchDir tmp;
  const ProgramRun run = run_brain_split(BRAIN_SPLIT_MISSING_DAEMON, {{"TMPDIR", tmp.path().string()}});
  EXPECT_EQ(run.captured.exit_code, 101u);
  for (const char* name : {broker_case, seed_case}) {
    SCOPED_TRACE(name);
    auto it = run.cases.find(name);
    ASSERT_NE(it, run.cases.end());
    EXPECT_EQ(it->second.event, "failed");
    EXPECT_NE(it->second.output.find("\nspawn kyr daemon run: "), std::string::npos) << it->second.output;
    EXPECT_NE(it->second.output.find("No such file or directory"), std::string::npos) << it->second.output;
  }
  EXPECT_TRUE(tmp.empty());
}

// Processes of the bundled kyr whose KYR_HOME lies under `root`.
std::vector<int> daemons_under(const fs::path& root) {
  std::vector<int> found;
  const fs::path kyr = fs::canonical(KYR_EXE);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) != kyr || !alive(std::stoi(name))) continue;
    std::ifstream environ(entry.path() / "environ");
    for (std::string var; std::getline(environ, var, '\0');) {
      if (var.rfind("KYR_HOME=" + root.string(), 0) == 0) found.push_back(std::stoi(name));
    }
  }
  return found;
}

TEST(BrainSplit, PassingRunLeavesNoProcessAndNoHomeDirectory) {
  ScratchDir tmp;
  const ProgramRun run = run_brain_split(BRAIN_SPLIT, {{"TMPDIR", tmp.path().string()}});
  EXPECT_EQ(run.captured.exit_code, 0u) << run.captured.out << run.captured.err;
  expect_case(run, broker_case, nullptr);
  expect_case(run, seed_case, nullptr);
  EXPECT_TRUE(tmp.empty());
  EXPECT_EQ(daemons_under(tmp.path()), std::vector<int>{});
}

TEST(BrainSplit, ListingPointsAtEachCaseNameInItsSource) {
  const ProgramRun run = run_brain_split(BRAIN_SPLIT, {}, {"--list", "--format", "json"});
  std::vector<std::string> names;
  std::istringstream lines(run.captured.out);
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line);
    if (event["event"] != "discovered") continue;
    const std::string name = event["name"];
    names.push_back(name);
    SCOPED_TRACE(name);
    EXPECT_EQ(event["ignore"], false);
    EXPECT_TRUE(event["ignore_message"].is_null());
    EXPECT_EQ(event["kind"], "integration");
    const auto line_no = event["start_line"].get<std::uint64_t>();
    EXPECT_EQ(event["end_line"].get<std::uint64_t>(), line_no);

    std::ifstream source(fs::path(SOURCE_ROOT) / event["source_path"].get<std::string>());
    ASSERT_TRUE(source) << event["source_path"];
    std::string text;
    for (std::uint64_t n = 0; n < line_no; ++n) std::getline(source, text);
    const auto start = event["start_col"].get<std::uint64_t>() - 1;
    const auto end = event["end_col"].get<std::uint64_t>() - 1;
    ASSERT_LE(end, text.size());
    EXPECT_EQ(text.substr(start, end - start), name) << "line " << line_no << ": " << text;
  }
  EXPECT_EQ(names, (std::vector<std::string>{broker_case, seed_case}));
}

}  // namespace
