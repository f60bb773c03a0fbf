// brain_split.exe under Windows (Wine in CI), driving a misbehaving daemon
// (tests/fixtures/win32/misbehaving_kyr.cpp): the give-ups and a failed check
// fail the right case with the exact message, what a daemon leaks is ended
// and reported, and however the run ends nothing of it is left.
//
// Each run is started in a job of the test's own, which holds brain_split and
// everything it starts: the daemons (in jobs of brain_split's, nested in
// ours), their brains and helpers, the status probes and tree kills, and the
// guardian, which cannot break away from a job that does not allow it. So
// nothing of a run is left exactly when that job holds no running process.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "common/wide.hpp"
#include "harness/cleanup/stale_homes.hpp"
#include "harness/process/process_win32.hpp"
#include "support/eventually.hpp"
#include "support/processes_win32.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::UniqueHandle;

constexpr const char* broker_case = "broker_survives_brain_kill_and_respawns_it";
constexpr const char* seed_case = "seed_anchor_survives_brain_cycle";

// A give-up waits 30 s by design; a run with two of them, on a busy machine, a little longer.
constexpr auto run_limit = 120s;
constexpr auto mid_run_limit = 60s;
// "Within about 3 s" of brain_split's end, however it ended.
constexpr auto leftover_limit = 3s;

// Reads a pipe to its end on a thread of its own.
class PipeText {
 public:
  explicit PipeText(UniqueHandle read_end)
      : done_(std::async(std::launch::async, [pipe = std::move(read_end)] {
          std::string text;
          char buffer[4096];
          DWORD got = 0;
          while (ReadFile(pipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
          return text;
        })) {}
  // Polled: timed waits on a future returned early or never in this build under Wine.
  bool ended_within(std::chrono::milliseconds limit) {
    if (text_) return true;
    return test_support::eventually([&] { return done_.wait_for(0s) == std::future_status::ready; }, limit, 20ms);
  }
  const std::string& text() {
    if (!text_) text_ = done_.get();
    return *text_;
  }

 private:
  std::future<std::string> done_;
  std::optional<std::string> text_;
};

// brain_split_fake.exe (or `program` beside the test) with `env` added to
// the test's environment, its output piped to the test, in a job of the
// test's own. Whatever is still in the job at the end is ended with it.
class JobbedRun {
 public:
  JobbedRun(const std::vector<harness::WideEnvVar>& env, std::vector<std::string> args,
            const wchar_t* program_name = L"brain_split_fake.exe") {
    job_.reset(CreateJobObjectW(nullptr, nullptr));
    if (!job_) throw std::runtime_error("CreateJobObjectW");
    const fs::path program = common::path_from_utf8(win32_test::program(program_name));
    auto parent = harness::current_environment();
    if (!parent) throw std::runtime_error(parent.error().describe());
    std::wstring block =
        harness::environment_block(harness::merge_environment(*parent, env, harness::compare_names_ordinal_ignore_case));
    std::wstring command_line =
        common::widen(harness::windows_command_line(common::path_to_utf8(program), args));

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    std::lock_guard creating(harness::child_creation_lock());
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0)) {
      throw std::runtime_error("CreatePipe");
    }
    UniqueHandle out_writer(out_write), err_writer(err_write), out_reader(out_read), err_reader(err_read);
    SetHandleInformation(out_reader.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_reader.get(), HANDLE_FLAG_INHERIT, 0);
    const UniqueHandle null = win32_test::inheritable_null();
    STARTUPINFOW startup = win32_test::with_standard_handles(null.get(), out_writer.get(), err_writer.get());
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr,
                        &startup, &info)) {
      throw std::runtime_error(
          common::Error::last_os_error([&] { return "CreateProcessW " + common::path_to_utf8(program); }).describe());
    }
    process_.reset(info.hProcess);
    const UniqueHandle thread(info.hThread);
    pid_ = info.dwProcessId;
    if (!AssignProcessToJobObject(job_.get(), process_.get())) {
      TerminateProcess(process_.get(), 1);
      throw std::runtime_error(common::Error::last_os_error("AssignProcessToJobObject").describe());
    }
    ResumeThread(thread.get());
    out_ = std::make_unique<PipeText>(std::move(out_reader));
    err_ = std::make_unique<PipeText>(std::move(err_reader));
  }
  ~JobbedRun() {
    TerminateJobObject(job_.get(), 1);
    // The readers end once every holder of the write ends is gone.
    for (PipeText* pipe : {out_.get(), err_.get()}) {
      if (pipe != nullptr) (void)pipe->ended_within(10s);
    }
  }
  JobbedRun(const JobbedRun&) = delete;
  JobbedRun& operator=(const JobbedRun&) = delete;

  DWORD pid() const { return pid_; }
  void terminate() const { TerminateProcess(process_.get(), 1); }
  // Ends the run with everything it started, its guardian too, at once: as
  // a CI step's job does when the step times out or is cancelled.
  void end_whole_job() const { TerminateJobObject(job_.get(), 1); }

  // brain_split's exit code once it has ended within `limit`.
  std::optional<DWORD> exit_code_within(std::chrono::milliseconds limit) const {
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
  }

  // Every process of the run has ended: brain_split's own and all it started.
  bool nothing_runs_within(std::chrono::milliseconds limit) const {
    return test_support::eventually([&] { return running().empty(); }, limit, 20ms);
  }
  // "pid 4242 (misbehaving_kyr.exe)" for each process of the run still running.
  std::vector<std::string> running() const {
    std::vector<std::string> left;
    for (harness::JobMember& member : harness::running_in_job(job_.get(), 0)) left.push_back(member.description);
    return left;
  }

  PipeText& out() { return *out_; }
  PipeText& err() { return *err_; }

 private:
  UniqueHandle job_;
  UniqueHandle process_;
  DWORD pid_ = 0;
  std::unique_ptr<PipeText> out_;
  std::unique_ptr<PipeText> err_;
};

struct Outcome {
  std::string event;
  std::string output;
  std::vector<std::string> leaked;
};

std::map<std::string, Outcome> outcomes_of(const std::string& json_lines) {
  std::map<std::string, Outcome> outcomes;
  std::istringstream lines(json_lines);
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || event.value("type", "") != "test") continue;
    const std::string kind = event.value("event", "");
    if (kind != "ok" && kind != "failed") continue;
    Outcome& outcome = outcomes[event.value("name", "")];
    outcome.event = kind;
    outcome.output = event.value("stdout", "");
    if (event.contains("leaked")) outcome.leaked = event["leaked"].get<std::vector<std::string>>();
  }
  return outcomes;
}

// The failure report holds the message on a line of its own.
bool has_line(const std::string& output, const std::string& message) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == message) return true;
  }
  return false;
}

// The pids the daemon recorded under `role` in its log folder.
std::vector<DWORD> recorded(const fs::path& log, const std::string& role) {
  std::vector<DWORD> pids;
  for (const auto& entry : fs::directory_iterator(log)) {
    const std::string name = common::path_to_utf8(entry.path().filename());
    if (name.starts_with(role + ".")) pids.push_back(static_cast<DWORD>(std::stoul(name.substr(role.size() + 1))));
  }
  return pids;
}

// The names in a folder, found through its "\\?\" form: std::filesystem
// cannot reach past MAX_PATH here.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  const std::wstring pattern = common::long_path(folder).value_or(folder).native() + L"\\*";
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return {"(cannot be listed: error " + std::to_string(GetLastError()) + ")"};
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(common::narrow(name));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

bool empty_within(const fs::path& folder, std::chrono::milliseconds limit) {
  return test_support::eventually([&] { return entries_of(folder).empty(); }, limit, 20ms);
}

// A run of its own: homes in a private temporary folder, the daemon's records in another.
struct Scene {
  test_support::TempDir tmp{"run-tmp"};
  test_support::TempDir log{"run-log"};

  std::vector<harness::WideEnvVar> env(const std::wstring& mode) const {
    return {{L"KYR_FAKE_MODE", mode},
            {L"KYR_FAKE_LOG", log.path().native()},
            {L"TMP", tmp.path().native()},
            {L"TEMP", tmp.path().native()}};
  }
};

struct Behaviour {
  const wchar_t* mode;
  const char* broker_message;  // nullptr: the case passes
  const char* seed_message;
  bool sidecar = false;  // each case's daemon leaks a sidecar, which the case reports
};

const Behaviour behaviours[] = {
    {L"", nullptr, nullptr},
    {L"never_ready", "brain child never signalled ready (no brain.ready breadcrumb)",
     "brain child never signalled ready"},
    {L"never_respawns", "supervisor did not respawn the brain after it was killed",
     "supervisor did not respawn the brain"},
    {L"status_never_running", nullptr, "seed anchor must answer once the daemon is up"},
    {L"status_hangs", nullptr, "run kyr daemon status: still running after 30 s; ended"},
    {L"sidecar", nullptr, nullptr, true},
};

void expect_case(std::map<std::string, Outcome>& outcomes, const char* name, const char* message) {
  SCOPED_TRACE(name);
  ASSERT_TRUE(outcomes.contains(name));
  const Outcome& outcome = outcomes[name];
  if (message == nullptr) {
    EXPECT_EQ(outcome.event, "ok") << outcome.output;
  } else {
    EXPECT_EQ(outcome.event, "failed");
    EXPECT_TRUE(has_line(outcome.output, message)) << "expected \"" << message << "\" in:\n" << outcome.output;
  }
}

// All at once: the give-ups wait 30 seconds each by design.
TEST(BrainSplitWin32, EachMisbehaviourFailsTheRightCaseAndNothingOfTheRunIsLeft) {
  struct Running {
    Scene scene;
    std::unique_ptr<JobbedRun> run;
  };
  std::vector<std::unique_ptr<Running>> runs;
  for (const Behaviour& b : behaviours) {
    runs.push_back(std::make_unique<Running>());
    runs.back()->run =
        std::make_unique<JobbedRun>(runs.back()->scene.env(b.mode), std::vector<std::string>{"--format", "json"});
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Behaviour& b = behaviours[i];
    Running& r = *runs[i];
    SCOPED_TRACE(common::narrow(b.mode));
    const std::optional<DWORD> code = r.run->exit_code_within(run_limit);
    ASSERT_TRUE(code) << "still running";
    EXPECT_TRUE(r.run->nothing_runs_within(leftover_limit)) << testing::PrintToString(r.run->running());
    EXPECT_TRUE(empty_within(r.scene.tmp.path(), leftover_limit)) << testing::PrintToString(entries_of(r.scene.tmp.path()));
    ASSERT_TRUE(r.run->out().ended_within(10s));
    const std::string& out = r.run->out().text();
    const bool any_failure = b.broker_message != nullptr || b.seed_message != nullptr;
    EXPECT_EQ(*code, any_failure ? 101u : 0u) << out << r.run->err().text();
    std::map<std::string, Outcome> outcomes = outcomes_of(out);
    expect_case(outcomes, broker_case, b.broker_message);
    expect_case(outcomes, seed_case, b.seed_message);

    // A sidecar is reported by the case whose daemon started it, with its
    // pid and program, and ended; nothing else is ever called a leak.
    const std::vector<DWORD> sidecars = recorded(r.scene.log.path(), "sidecar");
    EXPECT_EQ(sidecars.size(), b.sidecar ? 2u : 0u);
    std::vector<std::string> leaked;
    for (const char* name : {broker_case, seed_case}) {
      for (const std::string& leak : outcomes[name].leaked) leaked.push_back(leak);
    }
    std::vector<std::string> expected;
    for (const DWORD pid : sidecars) expected.push_back("pid " + std::to_string(pid) + " (misbehaving_kyr.exe)");
    std::sort(leaked.begin(), leaked.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(leaked, expected) << out;
  }
}

// The seed anchor case is mid-run: its daemon's brain is up and its status
// probe hangs.
bool mid_run(const fs::path& tmp) {
  for (const auto& home : fs::directory_iterator(tmp)) {
    std::error_code ignored;
    if (fs::exists(home.path() / "brain.ready", ignored) && fs::exists(home.path() / "status.waiting", ignored)) {
      return true;
    }
  }
  return false;
}

// TerminateProcess gives brain_split no say: its daemons go with the jobs it
// held, the status probe in flight and the homes are its guardian's, which
// then ends too.
TEST(BrainSplitWin32, ARunEndedOutrightMidRunLeavesNothingWithinSeconds) {
  Scene scene;
  JobbedRun run(scene.env(L"status_hangs"), {"--format", "json"});
  ASSERT_TRUE(test_support::eventually([&] { return mid_run(scene.tmp.path()); }, mid_run_limit, 20ms))
      << "the seed case never got mid-run";
  ASSERT_FALSE(recorded(scene.log.path(), "status").empty());
  run.terminate();
  ASSERT_EQ(run.exit_code_within(10s), std::optional<DWORD>(1));
  EXPECT_TRUE(run.nothing_runs_within(leftover_limit)) << testing::PrintToString(run.running());
  EXPECT_TRUE(empty_within(scene.tmp.path(), leftover_limit)) << testing::PrintToString(entries_of(scene.tmp.path()));
  ASSERT_TRUE(run.err().ended_within(10s));
  EXPECT_EQ(run.err().text(), "") << "the guardian writes nothing but its own failures";
}

// A TMP longer than MAX_PATH, which GetTempPathW refuses, and so homes of
// over 300 characters: brain_split makes and removes them, and the real kyr
// serves in them, through their "\\?\" forms.
TEST(BrainSplitWin32, PassesWithATmpOf300Characters) {
  Scene scene;
  std::wstring deep = common::long_path(scene.tmp.path()).value().native();
  const std::size_t prefix = deep.size() - scene.tmp.path().native().size();
  while (deep.size() - prefix < 300) {
    deep += L"\\" + std::wstring(60, L't');
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << "CreateDirectoryW " << GetLastError();
  }
  const std::wstring tmp = deep.substr(prefix);
  JobbedRun run({{L"TMP", tmp}, {L"TEMP", tmp}}, {"--format", "json"}, L"brain_split.exe");
  const std::optional<DWORD> code = run.exit_code_within(run_limit);
  ASSERT_TRUE(code) << "still running";
  ASSERT_TRUE(run.out().ended_within(10s));
  EXPECT_EQ(*code, 0u) << run.out().text() << run.err().text();
  std::map<std::string, Outcome> outcomes = outcomes_of(run.out().text());
  expect_case(outcomes, broker_case, nullptr);
  expect_case(outcomes, seed_case, nullptr);
  EXPECT_TRUE(run.nothing_runs_within(leftover_limit)) << testing::PrintToString(run.running());
  EXPECT_TRUE(empty_within(tmp, leftover_limit)) << testing::PrintToString(entries_of(tmp));
}

// A virus scanner or an indexer opens each new file for a moment, sharing
// everything (tests/fixtures/win32/scanner_standin.cpp): the homes of
// passing runs are gone all the same by the time each run has ended.
TEST(BrainSplitWin32, PassingRunsUnderAScannerLeaveNoHome) {
  Scene scene;
  const test_support::TempDir scanner_log{"scanner-log"};
  const fs::path held = scanner_log.path() / "held.txt";
  const std::wstring tmp = scene.tmp.path().native();
  const JobbedRun scanner({}, {common::path_to_utf8(scene.tmp.path()), "200", common::path_to_utf8(held)},
                          L"scanner_standin.exe");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("run " + std::to_string(attempt));
    JobbedRun run({{L"TMP", tmp}, {L"TEMP", tmp}}, {"--format", "json"}, L"brain_split.exe");
    const std::optional<DWORD> code = run.exit_code_within(run_limit);
    ASSERT_TRUE(code) << "still running";
    EXPECT_EQ(entries_of(tmp), std::vector<std::string>{}) << "left when the run ended";
    ASSERT_TRUE(run.out().ended_within(10s));
    EXPECT_EQ(*code, 0u) << run.out().text() << run.err().text();
    EXPECT_TRUE(run.nothing_runs_within(leftover_limit)) << testing::PrintToString(run.running());
  }
  std::error_code ignored;
  EXPECT_GT(fs::file_size(held, ignored), 0u) << "the scanner held no file of the runs";
}

// The homes in `tmp` that the run `pid` made, by the mark in their names.
std::vector<std::string> homes_of(const fs::path& tmp, DWORD pid) {
  std::vector<std::string> homes;
  for (const std::string& name : entries_of(tmp)) {
    const auto mark = harness::cleanup::mark_in(name);
    if (mark && mark->pid == pid) homes.push_back(name);
  }
  return homes;
}

// The homes of the run's seed case, which the hanging status holds mid-run
// (its other case's home comes and goes meanwhile).
std::vector<std::string> held_homes_of(const fs::path& tmp, DWORD pid) {
  std::vector<std::string> held;
  for (const std::string& home : homes_of(tmp, pid)) {
    std::error_code ignored;
    if (fs::exists(tmp / home / "brain.ready", ignored) && fs::exists(tmp / home / "status.waiting", ignored)) {
      held.push_back(home);
    }
  }
  return held;
}

std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos ? 1 : 0;
  return count;
}

// A job that forbids breakaway (a CI runner's step) ends the guardian with
// its run, so nothing removes that run's homes: the next run does, and says
// so, and leaves alone the homes of a run that still lives.
TEST(BrainSplitWin32, ARunRemovesTheHomesOfARunEndedWithItsGuardianAndNoOthers) {
  const test_support::TempDir tmp{"run-tmp"};
  const test_support::TempDir log{"run-log"};
  const auto env = [&](const wchar_t* mode) {
    return std::vector<harness::WideEnvVar>{{L"KYR_FAKE_MODE", mode},
                                            {L"KYR_FAKE_LOG", log.path().native()},
                                            {L"TMP", tmp.path().native()},
                                            {L"TEMP", tmp.path().native()}};
  };
  const JobbedRun living(env(L"status_hangs"), {"--format", "json"});
  ASSERT_TRUE(test_support::eventually([&] { return !held_homes_of(tmp.path(), living.pid()).empty(); },
                                        mid_run_limit, 20ms));
  const JobbedRun killed(env(L"status_hangs"), {"--format", "json"});
  ASSERT_TRUE(test_support::eventually([&] { return !held_homes_of(tmp.path(), killed.pid()).empty(); },
                                        mid_run_limit, 20ms));
  killed.end_whole_job();
  ASSERT_EQ(killed.exit_code_within(10s), std::optional<DWORD>(1));
  const std::vector<std::string> left = homes_of(tmp.path(), killed.pid());
  ASSERT_FALSE(left.empty()) << "the killed run left no home: nothing to remove";
  const std::vector<std::string> living_homes = held_homes_of(tmp.path(), living.pid());

  JobbedRun next(env(L""), {"--format", "json"});
  const std::optional<DWORD> code = next.exit_code_within(run_limit);
  ASSERT_TRUE(code) << "still running";
  ASSERT_TRUE(next.err().ended_within(10s));
  EXPECT_EQ(*code, 0u) << next.err().text();
  EXPECT_EQ(homes_of(tmp.path(), killed.pid()), std::vector<std::string>{});
  EXPECT_EQ(held_homes_of(tmp.path(), living.pid()), living_homes);
  const std::string said = "the home of run " + std::to_string(killed.pid()) + ", which ended without removing it";
  EXPECT_EQ(lines_with(next.err().text(), "brain_split: removed "), left.size()) << next.err().text();
  EXPECT_EQ(lines_with(next.err().text(), said), left.size()) << next.err().text();
}

}  // namespace
