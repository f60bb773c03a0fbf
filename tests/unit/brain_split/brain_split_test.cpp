// brain_split as a whole program: the listing points at the cases' real
// source, a passing run leaves nothing behind, and every failure path (driven
// by a misbehaving daemon) fails the right case with the exact message,
// leaves the other case undisturbed, and terminates daemons exactly where the
// give-ups do.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/process/process.hpp"
#include "support/eventually.hpp"
#include "support/child_posix.hpp"
#include "support/proc_posix.hpp"
#include "support/reports.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::Captured;
using harness::Command;
using test_support::json_events;
using test_support::json_events_among;
using test_support::Json;
using test_support::junit_cases;
using test_support::parse_xml;
using test_support::read_junit;
using test_support::test_outcomes;
using test_support::TestOutcome;
using test_support::XmlElement;

namespace {

struct ProgramRun {
  Captured captured;
  std::map<std::string, TestOutcome> cases;
};

ProgramRun run_brain_split(const fs::path& exe, std::vector<std::pair<std::string, std::string>> env,
                    std::vector<std::string> args = {"--format", "json"}) {
  auto result = harness::run_to_completion(Command{exe.string(), std::move(args), std::move(env)});
  if (!result) {
    ADD_FAILURE() << "could not run " << exe << ": " << result.error().describe();
    return {};
  }
  // The daemons share stdout with the runner: their lines come between the events.
  return ProgramRun{*result, test_outcomes(json_events_among(result->out))};
}

// State of a process in /proc; zombies and missing processes count as ended.
bool alive(int pid) { return !test_support::is_gone(pid); }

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

// The reader must refuse what broke the JUnit report when a daemon wrote to
// the shared stdout, or the file tests below would prove nothing.
TEST(JunitReader, RefusesWhatACiServerRefuses) {
  const std::string valid = "<?xml version=\"1.0\"?>\n<a x=\"1 &amp; &quot;2&quot;\"><b/>t &lt;&#10;</a>\n";
  std::string why;
  std::optional<XmlElement> read = parse_xml(valid, why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(read->attributes.at("x"), "1 & \"2\"");
  EXPECT_EQ(read->text, "t <\n");
  for (std::string_view bad : {"kyr broker: up\n<a/>", "<a>up & running</a>", "<a><b></a>", "<a x=1/>",
                               "<a>\x1b[31m</a>", "<a/><a/>", "<a>text"}) {
    EXPECT_FALSE(parse_xml(bad, why)) << bad;
  }
}

constexpr const char* broker_case = "broker_survives_brain_kill_and_respawns_it";
constexpr const char* seed_case = "seed_anchor_survives_brain_cycle";

struct Behaviour {
  const char* mode;
  const char* broker_message;  // nullptr: the case passes
  const char* seed_message;
  // Said in the case's output (its failure report aside), or nullptr.
  const char* broker_output = nullptr;
  const char* seed_output = nullptr;
  // Announced at once, in both cases, by a note event (the console's line), or nullptr.
  const char* announced = nullptr;
};

// In messages, {foreign} stands for the pid of a process outside the daemon
// and {ghost} for the pid the daemon announced that no process has.
const Behaviour behaviours[] = {
    {"never_ready", "brain child never signalled ready (no brain.ready breadcrumb)",
     "brain child never signalled ready", "brain.ready: missing\n", "brain.ready: missing\n"},
    {"status_never_running", nullptr, "seed anchor must answer once the daemon is up", nullptr,
     "  last status: kyr daemon status exited with code 3, without \"daemon: running\" on its stdout\n"
     "    stdout:\n      daemon: stopped\n    stderr: nothing\n"},
    {"status_drops_while_brain_down", nullptr,
     "seed anchor dropped during a brain respawn \u2014 it must not ride the brain"},
    {"never_respawns", "supervisor did not respawn the brain after it was killed",
     "supervisor did not respawn the brain", "\n  last tree kill: taskkill /PID ", ", the old one\n"},
    {"broker_exits_once_ready", "broker must still be running after the brain came up",
     "seed anchor must answer once the daemon is up"},
    // The broker's end is named as such, not as a brain that does not run.
    {"broker_leaves_brain", "broker must still be running after the brain came up",
     "brain.ready names pid {brain}, but the broker has ended (exited with code 0), so it cannot be proved the daemon's",
     "  broker (pid {broker}): exited with code 0\n", "  broker (pid {broker}): exited with code 0\n"},
    {"broker_exits_after_respawn", "broker must survive the brain death (it is the always-up anchor)",
     "broker must survive the brain cycle (it is the anchor)"},
    {"phrase_stderr_only", nullptr, "seed anchor must answer once the daemon is up"},
    {"phrase_exit1", nullptr, nullptr},
    // The daemon as a suspect.
    {"foreign_pid", "brain.ready names pid {foreign}, which is not a process of the daemon under test",
     "brain.ready names pid {foreign}, which is not a process of the daemon under test"},
    {"ghost_respawn", "the respawned brain (pid {ghost}) is not a running process of the daemon under test",
     "the respawned brain (pid {ghost}) is not a running process of the daemon under test"},
    {"exits_7", "brain child never signalled ready (no brain.ready breadcrumb)", "brain child never signalled ready",
     "): exited with code 7\n", "): exited with code 7\n",
     ") exited with code 7, "},
    {"status_hangs", nullptr, "run kyr daemon status: still running after 30 s; ended"},
    {"status_holds_output", nullptr, nullptr, nullptr,
     "kyr daemon status had ended, but pid {holder} ("},
    {"plants_link", nullptr, nullptr},
    {"sidecar", nullptr, nullptr, "leaked: pid {sidecar} (", "leaked: pid {sidecar} ("},
};

// The texts that `text` stands for: its {name}, if any, replaced by each
// pid recorded under that name (each case has a daemon of its own).
using RecordedPids = std::multimap<std::string, int>;

std::vector<std::string> with_pids(const std::string& text, const RecordedPids& pids) {
  const std::size_t open = text.find('{');
  if (open == std::string::npos) return {text};
  const std::size_t close = text.find('}', open);
  const std::string name = text.substr(open + 1, close - open - 1);
  std::vector<std::string> texts;
  for (auto [it, end] = pids.equal_range(name); it != end; ++it) {
    texts.push_back(text.substr(0, open) + std::to_string(it->second) + text.substr(close + 1));
  }
  return texts;
}

// The failure report holds the message on a line of its own.
bool report_has_line(const std::string& output, const std::string& message) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line == message) return true;
  }
  return false;
}

// Expected texts: any one of them (with_pids); nullopt: none expected.
using Expected = std::optional<std::vector<std::string>>;

Expected filled(const char* text, const RecordedPids& pids) {
  if (text == nullptr) return std::nullopt;
  return with_pids(text, pids);
}

template <class Holds>
bool any_of(const std::vector<std::string>& texts, Holds holds) {
  return std::any_of(texts.begin(), texts.end(), holds);
}

void expect_case(const ProgramRun& run, const char* name, const Expected& message,
                 const Expected& output = std::nullopt) {
  SCOPED_TRACE(name);
  auto it = run.cases.find(name);
  ASSERT_NE(it, run.cases.end()) << "no outcome; stdout:\n" << run.captured.out;
  const std::string& seen = it->second.output;
  if (!message) {
    EXPECT_EQ(it->second.event, "ok") << seen;
  } else {
    EXPECT_EQ(it->second.event, "failed");
    EXPECT_TRUE(any_of(*message, [&](const std::string& m) { return report_has_line(seen, m); }))
        << "expected the message \"" << message->front() << "\" in:\n" << seen;
  }
  if (output) {
    EXPECT_TRUE(any_of(*output, [&](const std::string& o) { return seen.find(o) != std::string::npos; }))
        << "expected \"" << output->front() << "\" in:\n" << seen;
  }
}

struct BehaviourRun {
  test_support::TempDir tmp, log, reports, outside;
  ProgramRun run;
};

// The JUnit file tells the same story as the JSON stream: the failure's
// message as its attribute, the report in its text.
void expect_junit_case(const std::map<std::string, const XmlElement*>& cases, const char* name,
                       const Expected& message) {
  SCOPED_TRACE(name);
  auto it = cases.find(name);
  ASSERT_NE(it, cases.end());
  std::vector<const XmlElement*> failures = it->second->all("failure");
  if (!message) {
    EXPECT_TRUE(failures.empty());
    return;
  }
  ASSERT_EQ(failures.size(), 1u);
  const XmlElement& failure = *failures[0];
  EXPECT_TRUE(any_of(*message, [&](const std::string& m) {
    return failure.attributes.at("message") == m && report_has_line(failure.text, m);
  })) << failure.attributes.at("message") << "\n" << failure.text;
}

TEST(BrainSplitFailurePaths, EachMisbehaviourFailsTheRightCaseWithItsMessage) {
  // A process outside every daemon, which one of them names as its brain.
  test_support::Child foreign({"/bin/sleep", "600"}, {.new_session = true});
  // The give-ups wait 30 seconds each by design: all behaviours run at once.
  std::vector<std::unique_ptr<BehaviourRun>> runs;
  std::vector<std::future<void>> pending;
  for (const Behaviour& b : behaviours) {
    runs.push_back(std::make_unique<BehaviourRun>());
    BehaviourRun* r = runs.back().get();
    r->outside.write("keep", "not the daemon's");
    pending.push_back(std::async(std::launch::async, [r, &b, &foreign] {
      r->run = run_brain_split(BRAIN_SPLIT_FAKE,
                               {{"KYR_FAKE_MODE", b.mode},
                                {"KYR_FAKE_LOG", r->log.path().string()},
                                {"KYR_FAKE_FOREIGN_PID", std::to_string(foreign.pid())},
                                {"KYR_FAKE_OUTSIDE", r->outside.path().string()},
                                {"TMPDIR", r->tmp.path().string()}},
                               {"--format", "json", "--show-output", "--junit",
                                (r->reports.path() / "report.xml").string()});
    }));
  }
  for (auto& p : pending) p.get();

  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Behaviour& b = behaviours[i];
    BehaviourRun& r = *runs[i];
    SCOPED_TRACE(b.mode);
    RecordedPids pids{{"foreign", foreign.pid()}};
    for (const auto& [role, pid] : recorded(r.log.path())) pids.emplace(role, pid);
    const bool any_failure = b.broker_message || b.seed_message;
    EXPECT_EQ(r.run.captured.exit_code, any_failure ? 101u : 0u) << r.run.captured.out << r.run.captured.err;
    expect_case(r.run, broker_case, filled(b.broker_message, pids), filled(b.broker_output, pids));
    expect_case(r.run, seed_case, filled(b.seed_message, pids), filled(b.seed_output, pids));
    if (b.announced) {
      // Before the case's end: told while the wait went on, not in its report.
      const std::vector<Json> events = json_events_among(r.run.captured.out);
      for (const char* name : {broker_case, seed_case}) {
        const std::vector<Json> of_case = test_support::events_of_test(events, name);
        const auto note = std::find_if(of_case.begin(), of_case.end(), [&](const Json& e) {
          return e.value("event", "") == "note" && e.value("message", "").find(b.announced) != std::string::npos &&
                 e.value("message", "").find("goes on until its limit") != std::string::npos;
        });
        EXPECT_NE(note, of_case.end()) << name << ": no announcement in\n" << r.run.captured.out;
        const auto end = std::find_if(of_case.begin(), of_case.end(),
                                      [](const Json& e) { return e.value("event", "") == "failed"; });
        EXPECT_LT(note - of_case.begin(), end - of_case.begin()) << name << ": announced only at the end";
      }
    }
    const XmlElement junit_root = read_junit(r.reports.path() / "report.xml");
    const auto junit = junit_cases(junit_root);
    expect_junit_case(junit, broker_case, filled(b.broker_message, pids));
    expect_junit_case(junit, seed_case, filled(b.seed_message, pids));
    EXPECT_TRUE(fs::is_empty(r.tmp.path())) << "a home directory was left behind";
    EXPECT_TRUE(fs::exists(r.outside.path() / "keep")) << "a folder linked from a home was emptied";
    EXPECT_TRUE(alive(foreign.pid())) << "a process outside the daemon was killed";

    // Nothing of the daemon outlives the run, whatever its cases left running.
    for (const auto& [role, pid] : recorded(r.log.path())) {
      if (role != "ghost") {
        EXPECT_FALSE(alive(pid)) << role << " " << pid << " outlived the run";
      }
    }
    // What a failure path leaves running on purpose ends here, by pid; a
    // ghost's pid named no process, and may name someone else's by now.
    for (const auto& [role, pid] : recorded(r.log.path())) {
      if (role != "ghost" && alive(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// Processes of the bundled kyr whose KYR_HOME lies under `root`.
std::vector<int> daemons_under(const fs::path& root) {
  std::vector<int> found;
  const fs::path kyr = fs::canonical(KYR_EXE);
  for (const pid_t pid : test_support::all_pids()) {
    const fs::path entry = "/proc/" + std::to_string(pid);
    std::error_code error;
    if (fs::read_symlink(entry / "exe", error) != kyr || !alive(pid)) continue;
    std::ifstream environ(entry / "environ");
    for (std::string var; std::getline(environ, var, '\0');) {
      if (var.rfind("KYR_HOME=" + root.string(), 0) == 0) found.push_back(pid);
    }
  }
  return found;
}

// The text of a line of a file of the tree.
std::string source_line(const std::string& file, std::uint64_t number) {
  std::ifstream source(fs::path(SOURCE_ROOT) / file);
  std::string text;
  for (std::uint64_t n = 0; n < number && std::getline(source, text);) ++n;
  return text;
}

TEST(BrainSplitFailurePaths, MissingDaemonFailsBothCasesAtTheStartAtTheCasesLine) {
  test_support::TempDir tmp;
  const ProgramRun run = run_brain_split(BRAIN_SPLIT_MISSING_DAEMON, {{"TMPDIR", tmp.path().string()}});
  EXPECT_EQ(run.captured.exit_code, 101u);
  std::set<std::uint64_t> lines;
  for (const char* name : {broker_case, seed_case}) {
    SCOPED_TRACE(name);
    auto it = run.cases.find(name);
    ASSERT_NE(it, run.cases.end());
    const std::string& output = it->second.output;
    EXPECT_EQ(it->second.event, "failed");
    EXPECT_NE(output.find("\nspawn kyr daemon run: "), std::string::npos) << output;
    EXPECT_NE(output.find("No such file or directory"), std::string::npos) << output;
    // "tests/brain_split/cases.cpp:LINE:COLUMN: failure in NAME": the case's own line.
    const std::string file = "tests/brain_split/cases.cpp:";
    ASSERT_TRUE(output.starts_with(file)) << output;
    const std::uint64_t line = std::stoull(output.substr(file.size()));
    lines.insert(line);
    EXPECT_NE(source_line("tests/brain_split/cases.cpp", line).find("DaemonUnderTest run;"), std::string::npos)
        << "line " << line;
  }
  EXPECT_EQ(lines.size(), 2u) << "both cases reported at one line";
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Without taskkill the brain is never killed, so the real kyr never
// respawns it: each case gives up, and says that the kill could not start.
// A tree kill that cannot start is brain_split's failure, said at once, and
// never 30 s later as a supervisor that did not respawn.
TEST(BrainSplitFailurePaths, ATaskkillThatCannotStartFailsTheCaseAtOnceAsTheHarnesss) {
  test_support::TempDir tmp;
  const ProgramRun run = run_brain_split(BRAIN_SPLIT_NO_TASKKILL, {{"TMPDIR", tmp.path().string()}, {"PATH", "/nonexistent"}});
  EXPECT_EQ(run.captured.exit_code, 101u);
  for (const char* name : {broker_case, seed_case}) {
    SCOPED_TRACE(name);
    auto it = run.cases.find(name);
    ASSERT_NE(it, run.cases.end()) << run.captured.out;
    EXPECT_EQ(it->second.event, "failed");
    const std::string& seen = it->second.output;
    EXPECT_NE(seen.find("\nkill the brain's process tree: taskkill /PID "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" /F /T could not be started: find program taskkill: No such file or directory"),
              std::string::npos) << seen;
    EXPECT_EQ(seen.find("did not respawn"), std::string::npos) << seen;
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_EQ(daemons_under(tmp.path()), std::vector<int>{});
}

// A status that writes 256 MiB after its answer, at every probe, costs the
// run no memory to speak of: what it writes is looked at as it comes and
// kept only at its ends. (Kept whole, one probe alone took 512 MiB.)
// Short of descriptors, brain_split's own machinery fails: the cases say so
// in a failed requirement of the harness, and never blame the daemon. One
// worker: a sanitizer's own checks need descriptors too.
TEST(BrainSplitFailurePaths, ADescriptorLimitIsTheHarnesssFailureNotTheDaemons) {
  const std::vector<std::string> harness_shapes = {"kill the brain's process tree: ", "run kyr daemon status: ",
                                                   "read brain.ready: ", "spawn kyr daemon run: "};
  for (const int limit : {14, 15, 16, 17}) {
    SCOPED_TRACE(limit);
    test_support::TempDir tmp;
    const ProgramRun run = run_brain_split(
        "/usr/bin/prlimit", {{"TMPDIR", tmp.path().string()}},
        {"--nofile=" + std::to_string(limit), BRAIN_SPLIT, "--format", "json", "--test-threads", "1"});
    for (const char* name : {broker_case, seed_case}) {
      auto it = run.cases.find(name);
      if (it == run.cases.end() || it->second.event == "ok") continue;  // enough descriptors for this one
      const std::string& seen = it->second.output;
      EXPECT_TRUE(any_of(harness_shapes, [&](const std::string& shape) {
        return seen.find("\n" + shape) != std::string::npos && seen.find("Too many open files") != std::string::npos;
      })) << name << ":\n" << seen;
    }
    EXPECT_TRUE(test_support::eventually([&] { return fs::is_empty(tmp.path()); })) << "a home was left behind";
  }
}

TEST(BrainSplit, MemoryStaysFlatAgainstAFloodingStatus) {
  test_support::TempDir tmp, log;
  std::vector<std::string> env = {"KYR_FAKE_MODE=status_floods", "KYR_FAKE_LOG=" + log.path().string(),
                                  "TMPDIR=" + tmp.path().string()};
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const char* argv[] = {BRAIN_SPLIT_FAKE, "--format", "json", nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, BRAIN_SPLIT_FAKE, &actions, nullptr, const_cast<char* const*>(argv), envp.data()), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  constexpr long limit_kib = 160 * 1024;
  EXPECT_LT(usage.ru_maxrss, limit_kib) << "peak resident memory in KiB";
  for (const auto& [role, recorded_pid] : recorded(log.path())) {
    if (alive(recorded_pid)) ::kill(recorded_pid, SIGKILL);
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The daemon shares stdout with the runner by design; the report files do
// not, and stay valid while the console gets the pretty report with the
// daemon's lines in it.
TEST(BrainSplit, ReportFilesStayValidWhenTheDaemonWritesToStdout) {
  test_support::TempDir tmp, log, reports;
  const fs::path json_path = reports.path() / "report.jsonl";
  const fs::path junit_path = reports.path() / "report.xml";
  const ProgramRun run = run_brain_split(
      BRAIN_SPLIT_FAKE,
      {{"KYR_FAKE_MODE", "chatty_stdout"}, {"KYR_FAKE_LOG", log.path().string()}, {"TMPDIR", tmp.path().string()}},
      {"--format", "json", "--logfile", json_path.string(), "--junit", junit_path.string()});
  const std::string& console = run.captured.out;
  EXPECT_EQ(run.captured.exit_code, 0u) << console << run.captured.err;
  EXPECT_NE(console.find("kyr broker: brain "), std::string::npos) << console;
  EXPECT_TRUE(console.starts_with("running 2 tests\n")) << console;
  EXPECT_NE(console.find("\ntest result: ok. 2 passed; 0 failed; "), std::string::npos) << console;

  std::ifstream json(json_path);
  const std::vector<Json> events = json_events(std::string(std::istreambuf_iterator<char>(json), {}));
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events.back(), (Json{{"type", "suite"}, {"event", "ok"}, {"passed", 2}, {"failed", 0},
                                           {"ignored", 0}, {"measured", 0}, {"filtered_out", 0},
                                           {"exec_time", events.back()["exec_time"]}}));

  const XmlElement root = read_junit(junit_path);
  EXPECT_EQ(root.attributes.at("tests"), "2");
  EXPECT_EQ(root.attributes.at("failures"), "0");
  const auto cases = junit_cases(root);
  EXPECT_EQ(cases.size(), 2u);
  for (const char* name : {broker_case, seed_case}) {
    ASSERT_TRUE(cases.contains(name)) << name;
    EXPECT_TRUE(cases.at(name)->children.empty()) << name;
  }

  for (const auto& [role, pid] : recorded(log.path())) {
    EXPECT_FALSE(alive(pid)) << role << " " << pid << " outlived a passing run";
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}


// Homes somewhere other than the usual: a relative TMPDIR (made absolute,
// since the daemon works from its own directory and refuses a relative
// KYR_HOME), and one so deep that the readiness file's full path is longer
// than PATH_MAX (read relative to the open home). The real kyr passes both.
TEST(BrainSplit, PassesWithARelativeTmpdirAndWithAHomeNearPathMax) {
  test_support::TempDir base;
  fs::create_directory(base.path() / "rel");
  fs::path deep = base.path();
  while (deep.string().size() < PATH_MAX - 74) deep /= std::string(std::min<std::size_t>(200, PATH_MAX - 74 - deep.string().size()), 'd');
  fs::create_directories(deep);
  ASSERT_GT((deep / "brain_split-0000000000000000-00000000-0000000000000000-XXXXXXXXXXXX" / "brain.ready").string().size(), std::size_t{PATH_MAX});
  for (const auto& [tmpdir, where] : {std::pair<std::string, fs::path>{"rel", base.path() / "rel"}, {deep.string(), deep}}) {
    SCOPED_TRACE(tmpdir.size());
    const test_support::Output output =
        test_support::run({BRAIN_SPLIT, "--format", "json"}, {.env = {{"TMPDIR", tmpdir}}, .dir = base.path().string()}, 120s);
    EXPECT_EQ(output.status, 0) << output.out << output.err;
    EXPECT_NE(output.out.find("\"type\":\"suite\",\"event\":\"ok\",\"passed\":2"), std::string::npos) << output.out;
    EXPECT_TRUE(fs::is_empty(where));
  }
}

TEST(BrainSplit, PassingRunLeavesNoProcessAndNoHomeDirectory) {
  test_support::TempDir tmp;
  const ProgramRun run = run_brain_split(BRAIN_SPLIT, {{"TMPDIR", tmp.path().string()}});
  EXPECT_EQ(run.captured.exit_code, 0u) << run.captured.out << run.captured.err;
  expect_case(run, broker_case, std::nullopt);
  expect_case(run, seed_case, std::nullopt);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_EQ(daemons_under(tmp.path()), std::vector<int>{});
}

TEST(BrainSplit, ListingPointsAtEachCaseNameInItsSource) {
  const ProgramRun run = run_brain_split(BRAIN_SPLIT, {}, {"--list", "--format", "json"});
  std::vector<std::string> names;
  for (const Json& event : json_events(run.captured.out)) {
    if (event["event"] != "discovered") continue;
    const std::string name = event["name"];
    names.push_back(name);
    SCOPED_TRACE(name);
    EXPECT_EQ(event["ignore"], false);
    EXPECT_EQ(event["ignore_message"], "");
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
