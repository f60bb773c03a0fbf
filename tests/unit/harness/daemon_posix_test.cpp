/*
 * Runs the daemon operations against real processes and directories on POSIX: temporary homes, the
 * status query, starting, stopping, killing a tree and the interrupt's walk. Most process tests
 * use small fake programs that are steered by files or variables and leave files for the test to
 * read; the last two start the program daemon_exe_path() names and follow its brain through
 * brain.ready in the home. A home removes its directory when its owner goes out of scope, so it is
 * declared before the daemon that uses it. The walk shuts the clean-up list of its process, so it
 * runs in a child.
 */
#include "harness/daemon.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "harness/readiness/readiness.hpp"
#include "runner/check.hpp"
#include "runner/interrupt.hpp"
#include "support/eventually.hpp"
#include "support/on_exit.hpp"
#include "support/proc_posix.hpp"
#include "support/reports.hpp"
#include "support/scoped_env.hpp"

namespace harness {
namespace {

namespace fs = std::filesystem;
using test_support::lines_of;
using test_support::ScopedEnv;
using test_support::StopOnExit;

// Upper limit for waiting on real processes. The "within 30 s" messages below spell the number out
// and have to change with it.
constexpr auto generous = std::chrono::seconds(30);

// Throws because GoogleTest's ASSERT macros cannot be used in a function that returns a value; the
// framework reports the exception as a test failure. The result is moved out since *home is an
// lvalue, and returning it plainly would ask for a copy of a directory's owner.
HomeDirectory make_home() {
  auto home = HomeDirectory::create();
  if (!home) throw std::runtime_error(home.error().describe());
  return std::move(*home);
}

// Truncating matters to the status test, which rewrites the same files for each case; binary mode
// keeps its invalid UTF-8 bytes as they are.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened reads as "", the same as an empty one, so a test that cares about
// the difference checks for existence itself.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The message a case failure carries, or "" when the call did not fail the case.
template <class F>
std::string case_failure_of(F&& call) {
  // Only CaseFailure is turned into text; another exception passes through and fails the test.
  try {
    call();
  } catch (const runner::CaseFailure& failure) {
    return std::string(failure.message());
  }
  return "";
}

TEST(HomeDirectory, IsANewPrivateEmptyDirectoryInTmpdir) {
  const HomeDirectory outer = make_home();
  // Set after outer was made, so only a and b land inside it. They are destroyed before TMPDIR is
  // restored and before outer is removed.
  ScopedEnv tmpdir("TMPDIR", outer.path().string());
  const HomeDirectory a = make_home();
  const HomeDirectory b = make_home();

  EXPECT_NE(a.path(), b.path());
  // Pointers, because a braced list of the homes themselves would have to copy them.
  for (const auto* home : {&a, &b}) {
    EXPECT_EQ(home->path().parent_path(), outer.path());
    EXPECT_TRUE(home->path().filename().string().starts_with("brain_split-"));
    EXPECT_TRUE(fs::is_directory(home->path()));
    EXPECT_TRUE(fs::is_empty(home->path()));
    struct stat info {};
    ASSERT_EQ(::stat(home->path().c_str(), &info), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so anything beyond the
    // owner's rwx fails the check.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
}

TEST(HomeDirectory, FallsBackToTmpAndReportsAMissingTmpdir) {
  {
    ScopedEnv unset("TMPDIR", std::nullopt);
    EXPECT_EQ(make_home().path().parent_path(), fs::path("/tmp"));
  }
  // The missing directory must be reported, not created and not replaced by /tmp: the fallback is
  // only for an unset variable.
  ScopedEnv missing("TMPDIR", "/nonexistent/brain_split-tests");
  auto home = HomeDirectory::create();
  ASSERT_FALSE(home.has_value());
  EXPECT_EQ(home.error().code, ENOENT);
}

TEST(HomeDirectory, TakesEverythingInItAlongButNothingOutside) {
  const HomeDirectory outside = make_home();
  write_file(outside.path() / "keep", "x");

  fs::path path;
  {
    HomeDirectory home = make_home();
    path = home.path();
    fs::create_directories(path / "a" / "b");
    write_file(path / "a" / "b" / "file", "x");
    // Removal has to delete this link without following it; otherwise the "keep" file outside
    // would be gone at the end.
    fs::create_directory_symlink(outside.path(), path / "link");

    // Ownership goes with the move. moved is destroyed first and removes the directory; home,
    // destroyed after it, has nothing left to remove.
    HomeDirectory moved = std::move(home);
    EXPECT_TRUE(fs::exists(path)) << "a move hands the directory on";
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(outside.path() / "keep"));
}

TEST(DaemonReportsRunning, AnswersFromTheStatusCommandsStdoutAlone) {
  struct Case {
    std::string label;
    std::string out;
    std::string err;
    int code;
    bool expected;
  };
  // The match is on exact bytes, wherever the phrase stands, and the exit code plays no part: 1
  // with the phrase is true, and 3 with no output is false rather than a failed case. One literal
  // is split after \xC3 because the "d", "a" and "e" of "daemon" are hex digits and would be read
  // as part of the escape.
  const std::vector<Case> cases = {
      {"phrase on stdout", "daemon: running\nbrain: pid 12\n", "", 0, true},
      {"phrase on stdout, exit code 1", "daemon: running\n", "", 1, true},
      {"phrase amid other text", "x daemon: running y", "", 0, true},
      {"phrase on stderr only", "", "daemon: running\n", 0, false},
      {"capital first letter", "Daemon: running\n", "", 0, false},
      {"no space after the colon", "daemon:running\n", "", 0, false},
      {"nothing at all", "", "", 3, false},
      {"invalid UTF-8 around the phrase", "\xFF\xC3" "daemon: running\x80\xE2\x82", "", 0, true},
      {"invalid UTF-8 inside the phrase", "daemon:\xFF running\n", "", 0, false},
      {"an invalid byte where a letter was", "daemon: runn\xC3ng\n", "", 0, false},
  };
  const HomeDirectory home = make_home();
  for (const auto& c : cases) {
    // The fake answers the status command from these three files in the home it is given.
    write_file(home.path() / "status.out", c.out);
    write_file(home.path() / "status.err", c.err);
    write_file(home.path() / "status.code", std::to_string(c.code));
    EXPECT_EQ(daemon_reports_running(FAKE_KYR, home.path()), c.expected) << c.label;
  }
}

TEST(DaemonOperations, ADaemonThatCannotBeStartedFailsTheCase) {
  const HomeDirectory home = make_home();
  const fs::path missing = home.path() / "no-such-kyr";

  const std::string status_failure = case_failure_of([&] { daemon_reports_running(missing, home.path()); });
  EXPECT_TRUE(status_failure.starts_with("run kyr daemon status: ")) << status_failure;
  EXPECT_NE(status_failure.find("No such file or directory"), std::string::npos) << status_failure;

  // Starting reports the missing program to its caller at once, not later as a daemon that has
  // already exited.
  const std::string start_failure = case_failure_of([&] { start_daemon(missing, home.path()); });
  EXPECT_TRUE(start_failure.starts_with("spawn kyr daemon run: ")) << start_failure;
  EXPECT_NE(start_failure.find("No such file or directory"), std::string::npos) << start_failure;
}

TEST(StartDaemon, GivesTheDaemonOneKyrHomeAndStopEndsIt) {
  // On POSIX this is a different variable from KYR_HOME and would reach the daemon beside it, so
  // the test proves that every spelling of the name is replaced.
  ScopedEnv inherited("kyr_home", "inherited");
  const HomeDirectory home = make_home();
  DaemonProcess daemon = start_daemon(FAKE_KYR, home.path());
  // Declared last and so destroyed first, while daemon and home still exist, even when an
  // assertion leaves the test early.
  StopOnExit stop{daemon};

  const fs::path env_file = home.path() / "run.env";
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(env_file); }, generous)) << env_file;
  std::vector<std::string> kyr_homes;
  for (const auto& line : lines_of(read_file(env_file))) {
    // Names are compared without regard to case so that a leftover "kyr_home" would be collected
    // too and break the comparison with a single entry. A line without "=" is taken whole as a
    // name, since substr accepts npos as its length.
    if (compare_names_ascii_ignore_case(line.substr(0, line.find('=')), "KYR_HOME") == 0) kyr_homes.push_back(line);
  }
  EXPECT_EQ(kyr_homes, std::vector<std::string>{"KYR_HOME=" + home.path().string()});
  EXPECT_EQ(daemon.still_running().state, RunState::not_exited);

  stop_daemon(daemon);
  // Asked straight after stop_daemon with no waiting, so the stop must not return before the
  // daemon has ended.
  const StillRunning after = daemon.still_running();
  EXPECT_EQ(after.state, RunState::exited);
  EXPECT_EQ(after.exit_code, 1u);
}

// The program search looks beside the running executable before PATH, and the
// test's own directory holds the real taskkill; so a copy of a small driver
// that calls kill_process_tree runs from a directory of the test's making.
TEST(KillProcessTree, FindsTaskkillBesideTheProgramThenOnPathAndIgnoresWhatItSays) {
  // The values are also the indexes into dirs below, so the two orders must stay the same.
  enum Place { beside, path_a, path_b };
  struct Case {
    std::string label;
    std::string pid;
    std::vector<Place> fakes;
    std::optional<Place> runs;  // nothing: no taskkill to be found
  };
  const std::vector<Case> cases = {
      {"beside the program first; the largest pid in ten digits", "4294967295", {beside, path_a, path_b}, beside},
      {"then PATH in order; pid 0 as one digit", "0", {path_a, path_b}, path_a},
      {"empty PATH entries skipped", "12345", {path_b}, path_b},
      {"none to be found", "12345", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const HomeDirectory root = make_home();
    const fs::path dirs[] = {root.path() / "exe", root.path() / "a", root.path() / "b"};
    for (const auto& dir : dirs) fs::create_directory(dir);
    const fs::path driver = dirs[beside] / "kill_tree_driver";
    fs::copy_file(KILL_TREE_DRIVER, driver);
    for (Place place : c.fakes) fs::copy_file(FAKE_TASKKILL, dirs[place] / "taskkill");
    const fs::path log = root.path() / "log";
    // Gives "a::b:", with an empty entry in the middle and one at the end, both of which the
    // search has to pass over.
    const std::string path_value = dirs[path_a].string() + "::" + dirs[path_b].string() + ":";

    // PATH is replaced as a whole, so a taskkill elsewhere on the host's own PATH cannot be picked
    // up. The driver is named by its full path and needs no search itself.
    auto result = run_to_completion(Command{driver.string(), {c.pid},
                                            {{"PATH", path_value}, {"FAKE_TASKKILL_LOG", log.string()}},
                                            create_no_window});
    ASSERT_TRUE(result.has_value()) << result.error().describe();
    EXPECT_EQ(result->out, "returned\n") << "taskkill's output must not come through";
    EXPECT_EQ(result->err, "");
    EXPECT_EQ(result->exit_code, 0u);

    if (c.runs) {
      // The log holds one item per line: the path of the fake that ran, then its arguments. The
      // expected path is made canonical because the temporary directory may be reached through a
      // symbolic link.
      const std::vector<std::string> expected = {fs::canonical(dirs[*c.runs] / "taskkill").string(), "/PID", c.pid,
                                                 "/F", "/T"};
      EXPECT_EQ(lines_of(read_file(log)), expected);
    } else {
      // With no taskkill to be found, the driver has still printed "returned" and exited with 0,
      // as checked above: the failure stays inside kill_process_tree.
      EXPECT_FALSE(fs::exists(log));
    }
  }
}

TEST(RealKyr, StatusFollowsTheDaemonThroughABrainKill) {
  const HomeDirectory home = make_home();
  const fs::path readiness_file = home.path() / "brain.ready";
  EXPECT_FALSE(daemon_reports_running(daemon_exe_path(), home.path())) << "no daemon runs yet";

  DaemonProcess daemon = start_daemon(daemon_exe_path(), home.path());
  StopOnExit stop{daemon};
  const auto brain = wait_for_brain_pid(readiness_file, generous);
  ASSERT_TRUE(brain.has_value()) << "no brain within 30 s";
  EXPECT_TRUE(daemon_reports_running(daemon_exe_path(), home.path()));

  // Only the brain's tree is killed. The daemon has to outlive it and bring up another, which the
  // checks below confirm.
  kill_process_tree(*brain);
  // The old pid is passed along because the readiness file may still name the killed brain for a
  // while.
  const auto new_brain = wait_for_new_brain_pid(readiness_file, *brain, generous);
  ASSERT_TRUE(new_brain.has_value()) << "no new brain within 30 s";
  EXPECT_EQ(daemon.still_running().state, RunState::not_exited);
  EXPECT_TRUE(daemon_reports_running(daemon_exe_path(), home.path()));

  kill_process_tree(*new_brain);
  stop_daemon(daemon);
  EXPECT_EQ(daemon.still_running().state, RunState::exited);
  EXPECT_FALSE(daemon_reports_running(daemon_exe_path(), home.path())) << "the daemon has been stopped";
}

// Whether the process is gone (or a zombie) within the limit.
bool ends_within(Pid pid, std::chrono::milliseconds limit) {
  return test_support::eventually([&] { return test_support::is_gone(static_cast<pid_t>(pid)); }, limit, std::chrono::milliseconds(10));
}

// The interrupt's walk over two real daemons, one of them released by its
// case as a failed check releases it (handles closed, daemon left running).
// What went wrong, one line each; empty when all is well.
std::string what_the_walk_left() {
  // Problems are gathered as text rather than through EXPECT, because this runs in a death test's
  // child, whose exit code and stderr are what the parent gets to see.
  std::string left;
  auto expect = [&](bool holds, const std::string& otherwise) {
    if (!holds) left += otherwise + "\n";
  };
  const HomeDirectory kept_home = make_home();
  const HomeDirectory released_home = make_home();
  DaemonProcess kept = start_daemon(daemon_exe_path(), kept_home.path());
  // Optional so that reset() can destroy the process object early while its home stays in scope.
  std::optional<DaemonProcess> released(start_daemon(daemon_exe_path(), released_home.path()));
  // Taken now because the object is gone after the reset, and the pid is then the only way to ask
  // about that broker.
  const Pid released_broker = released->pid();
  const auto kept_brain = wait_for_brain_pid(kept_home.path() / "brain.ready", generous);
  const auto released_brain = wait_for_brain_pid(released_home.path() / "brain.ready", generous);
  released.reset();
  if (!kept_brain || !released_brain) return "a brain never came up\n";

  runner::run_interrupt_hooks();

  // The brokers have ended by the time the walk returns (the released one
  // too, not only once it noticed its home was gone); their brains end with them.
  expect(kept.still_running().state == RunState::exited, "the kept broker still runs");
  expect(ends_within(released_broker, std::chrono::milliseconds(0)), "the released broker still runs");
  expect(ends_within(*kept_brain, generous), "the kept broker's brain still runs");
  expect(ends_within(*released_brain, generous), "the released broker's brain still runs");
  // Both home objects are still in scope here, so their destructors have not run: the directories
  // can only have been removed by the walk.
  expect(!fs::exists(kept_home.path()) && !fs::exists(released_home.path()), "a home directory is left");

  // The home's directory is already gone, so a failure alone would prove little; the text about
  // the interrupted run shows that the start was refused.
  const std::string start = case_failure_of([&] { start_daemon(daemon_exe_path(), kept_home.path()); });
  expect(start.starts_with("spawn kyr daemon run: ") && start.find("after the run was interrupted") != std::string::npos,
         "a start after the walk was not refused: " + start);
  // Calls create() directly, since make_home would throw and lose the error code.
  const auto home = HomeDirectory::create();
  expect(!home && home.error().code == ECANCELED, "a home directory was made after the walk");
  return left;
}

// In a child of the test's own: the walk closes the clean-up list for good.
TEST(CleanupListDeathTest, TheInterruptWalkEndsEveryDaemonWithItsBrainAndRemovesEveryHome) {
  // In the test process itself the closed list would make later tests fail to create homes or
  // start daemons. The child leaves through _Exit, which skips static destructors and exit
  // handlers; cerr is unbuffered, so the collected text is written before that without a flush.
  EXPECT_EXIT(
      {
        const std::string left = what_the_walk_left();
        std::cerr << left;
        std::_Exit(left.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace harness
