#include "harness/process/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "harness/daemon.hpp"
#include "process_suite.hpp"
#include "support/child_posix.hpp"
#include "support/eventually.hpp"
#include "support/on_exit.hpp"
#include "support/proc_posix.hpp"
#include "support/reports.hpp"
#include "support/scoped_env.hpp"

namespace harness {
namespace {

using namespace std::chrono_literals;
using test_support::KillPidOnExit;
using test_support::lines_of;
using test_support::ScopedEnv;
using test_support::StopOnExit;

Command child(std::vector<std::string> args, std::vector<EnvVar> env_set = {}) {
  return Command{HARNESS_CHILD, std::move(args), std::move(env_set), create_no_window};
}

// A failed run is recorded as a test failure and then stands in as an empty Captured, so the
// caller's own checks still run. The error is only read when the expectation fails, since gtest
// evaluates the streamed message in that case alone.
Captured run_ok(const Command& command, const RunLimits& limits = {}) {
  auto result = run_to_completion(command, limits);
  EXPECT_TRUE(result.has_value()) << result.error().describe();
  return result ? *result : Captured{};
}

// ECHILD means that no child exists, running or ended but unreaped; a child still running makes
// waitid return 0 under WNOHANG. WNOWAIT leaves an ended child's status in place. The answer
// covers the whole test process, so call it only when no other child is meant to exist.
bool has_no_children() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// Polls the non-blocking test until the child has ended; generous, as a loaded machine may be slow.
StillRunning wait_until_exited(StartedProcess& process) {
  // Any state but not_exited stops the polling, a failed query included, and running out of time
  // returns the last state seen. Callers must therefore check for RunState::exited themselves.
  StillRunning state;
  test_support::eventually([&] {
    state = process.still_running();
    return state.state != RunState::not_exited;
  }, 30s, 10ms);
  return state;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RunToCompletion, PassesArgumentsAsTheyAreWithNoShell) {
  // A shell would drop the empty string, split the two words, expand the variable and the star,
  // and run the exit. The child reports one argument per line, so none of these may contain a
  // newline.
  const std::vector<std::string> args = {"", "two words", "$HOME", "*", "a\"b", "back\\slash", "; exit 3", "\xC3\xA9"};
  std::vector<std::string> command_args = {"args"};
  command_args.insert(command_args.end(), args.begin(), args.end());
  const Captured captured = run_ok(child(command_args));
  EXPECT_EQ(lines_of(captured.out), args);
  EXPECT_EQ(captured.err, "");
  EXPECT_EQ(captured.exit_code, 0u);
}

TEST(RunToCompletion, KeepsStdoutAndStderrApart) {
  const Captured captured = run_ok(child({"streams", "to out", "to err"}));
  EXPECT_EQ(captured.out, "to out");
  EXPECT_EQ(captured.err, "to err");
}

TEST(RunToCompletion, DrainsAMegabyteOnEachStreamAtOnce) {
  // One MiB is far more than a pipe buffers by default. The child writes all of stdout before
  // stderr, so a parent that read stdout to its end first would wait for ever while the child
  // blocked on a full stderr pipe.
  constexpr std::size_t size = 1 << 20;
  const Captured captured = run_ok(child({"flood", std::to_string(size)}));
  // The sizes are asserted first because the loop indexes both strings up to size. Byte 27, for
  // example, must be 'b' on stdout and 'B' on stderr, as 27 % 26 is 1.
  ASSERT_EQ(captured.out.size(), size);
  ASSERT_EQ(captured.err.size(), size);
  for (std::size_t i = 0; i < size; ++i) {
    ASSERT_EQ(captured.out[i], static_cast<char>('a' + i % 26)) << "stdout byte " << i;
    ASSERT_EQ(captured.err[i], static_cast<char>('A' + i % 26)) << "stderr byte " << i;
  }
}

TEST(RunToCompletion, GivesTheExitCodeAndReapsTheChild) {
  // 255 is the largest code that a POSIX wait status carries. Checking for children inside the
  // loop ties a leftover to the code that caused it.
  for (const ExitCode code : {0u, 1u, 7u, 255u}) {
    const Captured captured = run_ok(child({"exit", std::to_string(code)}));
    EXPECT_EQ(captured.exit_code, code);
    EXPECT_TRUE(has_no_children()) << "exit " << code << " left a child behind";
  }
}

TEST(RunToCompletion, ChildReadsEndOfInputAtOnce) {
  EXPECT_EQ(run_ok(child({"stdin"})).out, "0\n");
}

TEST(RunToCompletion, ChildHoldsOnlyItsStandardDescriptors) {
  // Descriptors the test program itself lets children inherit are not ours to judge.
  std::set<std::string> expected = {"0", "1", "2"};
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Only descriptors without close-on-exec survive into a child, so only those join the
      // expected set. It is gathered before the sleeper starts, so a descriptor opened for the
      // sleeper and left inheritable would show up as unexpected.
      const int flags = ::fcntl(std::stoi(name), F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) expected.insert(name);
    }
    ::closedir(dir);
  }
  // A started child keeps a pidfd open in the test program meanwhile.
  auto sleeper = start_inherited(child({"sleep"}));
  ASSERT_TRUE(sleeper.has_value()) << sleeper.error().describe();
  StopOnExit stop{*sleeper};

  for (const auto& fd : lines_of(run_ok(child({"fds"})).out)) {
    EXPECT_TRUE(expected.contains(fd)) << "the child holds descriptor " << fd;
  }
}

TEST(RunToCompletion, AProgramThatCannotBeFoundIsAStartError) {
  // One name is an absolute path and the other has to be searched for in PATH; both must end in
  // the same ENOENT.
  for (const std::string program : {"/nonexistent/dir/prog", "no-such-program-for-harness-tests"}) {
    auto result = run_to_completion(Command{program, {}, {}, create_no_window});
    ASSERT_FALSE(result.has_value()) << program;
    EXPECT_EQ(result.error().stage, RunError::Stage::start) << program;
    EXPECT_EQ(result.error().error.code, ENOENT) << program;
    EXPECT_NE(result.error().describe().find("No such file or directory"), std::string::npos)
        << result.error().describe();

    // Here the error is the plain one, without the stage that run_to_completion wraps around it.
    auto started = start_inherited(Command{program, {}, {}, create_no_window});
    ASSERT_FALSE(started.has_value()) << program;
    EXPECT_EQ(started.error().code, ENOENT) << program;
  }
}

// The pids a "family" or "leave" child prints: its own and its child's.
std::pair<pid_t, pid_t> family_of(const std::string& out) {
  std::istringstream in(out);
  pid_t child = 0, grandchild = 0;
  in >> child >> grandchild;
  return {child, grandchild};
}

TEST(RunToCompletion, AtItsTimeLimitTheChildEndsWithWhatItStarted) {
  const Captured captured = run_ok(child({"family"}), limited(std::chrono::milliseconds(300)));
  const auto [own, grandchild] = family_of(captured.out);
  EXPECT_TRUE(captured.ended_at_limit);
  // Killed with the child, it is gone once the kernel has delivered the signal.
  EXPECT_TRUE(test_support::eventually([&] { return test_support::is_gone(grandchild); }))
      << "what the child started outlived its limit";
  if (!test_support::is_gone(grandchild)) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(has_no_children());
}

TEST(RunToCompletion, OutputHeldByALeftoverIsReadOnlyForTheGraceThenJudged) {
  // The two limits are far apart on purpose: the child exits by itself, so only the 200 ms grace
  // can end the reading, and ended_at_limit has to stay false although output was cut off.
  const Captured captured = run_ok(child({"leave"}), limited(std::chrono::seconds(30), std::chrono::milliseconds(200)));
  const auto [own, grandchild] = family_of(captured.out);
  KillPidOnExit cleanup{grandchild};
  EXPECT_FALSE(captured.ended_at_limit);
  EXPECT_EQ(captured.exit_code, 0u);
  ASSERT_EQ(captured.holding_output.size(), 1u) << captured.out;
  // Only the pid and the opening bracket are compared, for example "pid 123 (", which leaves the
  // program name after it open.
  EXPECT_TRUE(captured.holding_output[0].starts_with("pid " + std::to_string(grandchild) + " ("))
      << captured.holding_output[0];
  EXPECT_TRUE(has_no_children());
}

TEST(Environment, ChildSeesExactlyOneKyrHomeWithTheCommandsValue) {
  // Names are case-sensitive on POSIX, so these are two variables distinct from KYR_HOME. The
  // command's value must displace both, while the unrelated marker has to come through.
  ScopedEnv lower("kyr_home", "inherited-lower");
  ScopedEnv mixed("Kyr_Home", "inherited-mixed");
  ScopedEnv marker("HARNESS_TEST_MARKER", "kept");

  const auto lines = lines_of(run_ok(child({"env"}, {{"KYR_HOME", "/the/home"}})).out);
  std::vector<std::string> kyr_homes;
  for (const auto& line : lines) {
    if (compare_names_ascii_ignore_case(line.substr(0, line.find('=')), "KYR_HOME") == 0) kyr_homes.push_back(line);
  }
  // Comparing whole vectors checks the count and the value together: a surviving
  // "kyr_home=inherited-lower" would be a second element.
  EXPECT_EQ(kyr_homes, std::vector<std::string>{"KYR_HOME=/the/home"});
  EXPECT_NE(std::find(lines.begin(), lines.end(), "HARNESS_TEST_MARKER=kept"), lines.end());
}

// The counterpart of the test above: other spellings give way only when the command sets the
// variable itself.
TEST(Environment, CommandThatSetsNothingPassesOursUnchanged) {
  ScopedEnv lower("kyr_home", "inherited-lower");
  ScopedEnv mixed("Kyr_Home", "inherited-mixed");

  const auto lines = lines_of(run_ok(child({"env"})).out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "kyr_home=inherited-lower"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Kyr_Home=inherited-mixed"), lines.end());
}

TEST(RunToCompletion, RunsFromSeveralThreadsAtOnce) {
  // The tags differ for every run, such as "0/3" on stdout and "0/3e" on stderr, so output that
  // strayed between runs or streams is noticed. Each thread writes only to its own vector, which
  // the main thread reads after the joins.
  auto worker = [](int thread, std::vector<std::string>& failures) {
    for (int i = 0; i < 25; ++i) {
      const std::string tag = std::to_string(thread) + "/" + std::to_string(i);
      auto result = run_to_completion(child({"streams", tag, tag + "e"}));
      if (!result || result->out != tag || result->err != tag + "e") failures.push_back(tag);
    }
  };
  std::vector<std::string> failures_a;
  std::vector<std::string> failures_b;
  std::thread a(worker, 0, std::ref(failures_a));
  std::thread b(worker, 1, std::ref(failures_b));
  a.join();
  b.join();
  EXPECT_TRUE(failures_a.empty());
  EXPECT_TRUE(failures_b.empty());
}

TEST(StartedProcess, RunsUntilTerminatedAndThenReadsAsExitCodeOne) {
  auto started = start_inherited(child({"sleep"}));
  ASSERT_TRUE(started.has_value()) << started.error().describe();
  // The guard terminates and waits once more at the end of the scope, after the test has done
  // both, so these calls must tolerate repetition.
  StopOnExit stop{*started};
  EXPECT_NE(started->pid(), 0u);
  EXPECT_EQ(started->still_running().state, RunState::not_exited);
  EXPECT_EQ(started->still_running().state, RunState::not_exited);

  ASSERT_TRUE(started->terminate().has_value());
  auto code = started->wait_for_exit();
  ASSERT_TRUE(code.has_value()) << code.error().describe();
  EXPECT_EQ(*code, 1u);

  // The child has been waited for by now, so the kernel no longer has its status; the state and
  // code must come from what the object kept.
  const StillRunning after = started->still_running();
  EXPECT_EQ(after.state, RunState::exited);
  EXPECT_EQ(after.exit_code, 1u);
  EXPECT_TRUE(started->terminate().has_value()) << "terminate after the end is no error";
}

TEST(StartedProcess, StillRunningTestLeavesAnEndedChildForWait) {
  auto started = start_inherited(child({"exit", "7"}));
  ASSERT_TRUE(started.has_value()) << started.error().describe();
  StopOnExit stop{*started};

  // Polling must report the end without losing the status: the same code 7 is asked for again here
  // and then by wait_for_exit, with a terminate in between that must not turn it into 1.
  const StillRunning ended = wait_until_exited(*started);
  ASSERT_EQ(ended.state, RunState::exited);
  EXPECT_EQ(ended.exit_code, 7u);
  EXPECT_EQ(started->still_running().exit_code, 7u) << "asking twice gives the same answer";

  EXPECT_TRUE(started->terminate().has_value()) << "terminate on an ended child is no error";
  auto code = started->wait_for_exit();
  ASSERT_TRUE(code.has_value()) << code.error().describe();
  EXPECT_EQ(*code, 7u) << "a terminate after the end changes nothing";
  EXPECT_TRUE(has_no_children());
}

TEST(StartedProcess, TellsItsOwnTreeFromStrangersAndTheGone) {
  auto family = start_inherited(child({"family"}));
  ASSERT_TRUE(family.has_value()) << family.error().describe();
  StopOnExit stop{*family};
  auto other = start_inherited(child({"sleep"}));
  ASSERT_TRUE(other.has_value()) << other.error().describe();
  StopOnExit stop_other{*other};
  const auto own = static_cast<pid_t>(family->pid());
  std::vector<pid_t> children;
  // The family child needs time to start its own child, so the list is polled until it is no
  // longer empty; the assignment inside the condition keeps the last result.
  ASSERT_TRUE(test_support::eventually([&] { return !(children = test_support::live_children_of(own)).empty(); }));
  const pid_t grandchild = children.front();
  KillPidOnExit cleanup{grandchild};

  EXPECT_EQ(family->lineage_of(static_cast<Pid>(grandchild)), Lineage::descendant);
  EXPECT_EQ(family->lineage_of(family->pid()), Lineage::itself);
  // A sibling, the test program as parent, and pid 1 all run but do not descend from the family.
  // The two values after them, 0 and the largest 32-bit number, must read as gone instead.
  EXPECT_EQ(family->lineage_of(other->pid()), Lineage::stranger);
  EXPECT_EQ(family->lineage_of(static_cast<Pid>(::getpid())), Lineage::stranger);
  EXPECT_EQ(family->lineage_of(1), Lineage::stranger);
  EXPECT_EQ(family->lineage_of(0), Lineage::gone);
  EXPECT_EQ(family->lineage_of(4294967295u), Lineage::gone);

  // Ended (a zombie its parent never reaps): no running process has its pid.
  ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(test_support::eventually([&] { return test_support::is_gone(grandchild); }));
  EXPECT_EQ(family->lineage_of(static_cast<Pid>(grandchild)), Lineage::gone);
}

// Held, a descendant that would end by itself cannot, so its pid cannot pass
// to anyone else before a kill; let go, it runs on and ends as it would have.
TEST(StartedProcess, AHeldDescendantKeepsItsPidUntilLetGo) {
  auto family = start_inherited(Command{"/bin/sh", {"-c", "/bin/sleep 0.3 & wait; exec /bin/sleep 600"}});
  ASSERT_TRUE(family.has_value()) << family.error().describe();
  StopOnExit stop{*family};
  std::vector<pid_t> children;
  ASSERT_TRUE(test_support::eventually(
      [&] { return !(children = test_support::live_children_of(static_cast<pid_t>(family->pid()))).empty(); }));
  const pid_t brief = children.front();
  {
    auto held = family->hold_descendant(static_cast<Pid>(brief));
    ASSERT_TRUE(held.has_value()) << held.error().describe();
    ASSERT_EQ(held->lineage, Lineage::descendant);
    EXPECT_FALSE(held->held.ended_within(1s).value()) << "a held process ended by itself";
    EXPECT_FALSE(test_support::is_gone(brief));
  }
  EXPECT_TRUE(test_support::eventually([&] { return test_support::is_gone(brief); }, 30s, 10ms))
      << "a process let go was left stopped";

  // What is not a descendant comes back unheld.
  auto stranger = family->hold_descendant(static_cast<Pid>(::getpid()));
  ASSERT_TRUE(stranger.has_value());
  EXPECT_EQ(stranger->lineage, Lineage::stranger);
  EXPECT_FALSE(stranger->held.ended_within(0ms).value());
}

TEST(StartedProcess, ReleaseLeavesTheChildRunning) {
  auto started = start_inherited(child({"sleep"}));
  ASSERT_TRUE(started.has_value()) << started.error().describe();
  const auto pid = static_cast<pid_t>(started->pid());
  // Set up before the release, because afterwards the StartedProcess can no longer be used to end
  // the child.
  KillPidOnExit cleanup{pid};

  started->release();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  siginfo_t info{};
  // With WNOHANG, a return of 0 and an si_pid of 0 mean that the child exists and has not ended.
  // WNOWAIT keeps it reapable for the cleanup guard.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0) << "the released child has ended";
}

TEST(StartedProcess, InheritsTheTestProgramsStreams) {
  auto home = HomeDirectory::create();
  ASSERT_TRUE(home.has_value());
  const auto out_path = home->path() / "out";
  const auto err_path = home->path() / "err";

  // Text still buffered would otherwise be written into the files once the descriptors are
  // swapped.
  std::fflush(stdout);
  std::fflush(stderr);
  // Duplicating from 3 upwards keeps the saved copies off the standard numbers, and close-on-exec
  // keeps them out of the child. The dup2 calls below clear that flag on 1 and 2, so the child
  // does inherit those.
  common::UniqueFd saved_out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  common::UniqueFd saved_err(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  common::UniqueFd out_file(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  common::UniqueFd err_file(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(saved_out && saved_err && out_file && err_file);
  ::dup2(out_file.get(), STDOUT_FILENO);
  ::dup2(err_file.get(), STDERR_FILENO);
  // No assertion stands between the swap and the restore, so gtest's messages never land in the
  // files. The child holds its own copies from the start, and restoring ours does not redirect it.
  auto started = start_inherited(child({"streams", "daemon out", "daemon err"}));
  ::dup2(saved_out.get(), STDOUT_FILENO);
  ::dup2(saved_err.get(), STDERR_FILENO);

  ASSERT_TRUE(started.has_value()) << started.error().describe();
  auto code = started->wait_for_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(read_file(out_path), "daemon out");
  EXPECT_EQ(read_file(err_path), "daemon err");
}

}  // namespace

// "flood": all of stdout before any of stderr.
Flood flooding_child(std::size_t size) {
  // Defined outside the unnamed namespace because process_test.cpp links against it. The expected
  // texts must match the child's output byte for byte.
  return Flood{child({"flood", std::to_string(size)}), pattern(size, 'a', 26), pattern(size, 'A', 26)};
}

}  // namespace harness
