// The clean-up on Linux, on real processes: what a daemon leaves is ended
// whole and reported whatever its environment says; a guardian that has
// stopped reading never holds up the run and is said once on stderr; the
// guardian holds a daemon still while its tree is killed, and ends what
// runs with a home it knows though it was never told of the process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/descriptor_passing.hpp"
#include "common/pidfd.hpp"
#include "common/unique_fd.hpp"
#include "harness/cleanup/cleanup.hpp"
#include "harness/cleanup/guardian_protocol.hpp"
#include "harness/home_directory.hpp"
#include "support/child_posix.hpp"
#include "support/eventually.hpp"
#include "support/proc_posix.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

// Whichever test starts this process's guardian, it carries this mark, by
// which the test finds it.
const std::string guardian_mark = [] {
  const std::string value = std::to_string(::getpid());
  ::setenv("CLEANUP_POSIX_TEST_MARK", value.c_str(), 1);
  return "CLEANUP_POSIX_TEST_MARK=" + value;
}();

bool environment_holds(pid_t pid, const std::string& entry) {
  std::ifstream env("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string var; std::getline(env, var, '\0');) {
    if (var == entry) return true;
  }
  return false;
}

std::vector<pid_t> pids_in(const fs::path& ready_dir) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator(ready_dir)) pids.push_back(std::stoi(entry.path().filename().string()));
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The helpers' chain is left running by its daemon: ended whole, each one
// reported, whether their KYR_HOME is the daemon's, missing, or the same
// directory spelled with a trailing "/".
TEST(Leftovers, AChainOfHelpersIsEndedWholeAndEachReported) {
  constexpr int depth = 4;
  for (const char* env : {"keep", "none", "slash"}) {
    SCOPED_TRACE(env);
    test_support::TempDir tmp("cleanup_chain");
    test_support::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    test_support::TempDir ready("cleanup_chain_ready");
    auto home = harness::HomeDirectory::create();
    ASSERT_TRUE(home) << home.error().describe();
    harness::Command command{BRAIN_SPLIT_CHAIN,
                             {std::to_string(depth), env, ready.path().string()},
                             {{"KYR_HOME", home->path().string()}}};
    auto daemon = harness::cleanup::start_listed(command);
    ASSERT_TRUE(daemon) << daemon.error().describe();
    ASSERT_TRUE(test_support::eventually([&] { return pids_in(ready.path()).size() == depth; }, 10s, 5ms));
    const std::vector<pid_t> helpers = pids_in(ready.path());

    ASSERT_TRUE(daemon->process.terminate());
    ASSERT_TRUE(daemon->process.wait_for_exit());
    const std::vector<std::string> leaked = harness::cleanup::end_leftovers_of(home->path());

    EXPECT_EQ(leaked.size(), helpers.size()) << testing::PrintToString(leaked);
    for (const pid_t helper : helpers) {
      const std::string pid = "pid " + std::to_string(helper) + " ";
      EXPECT_TRUE(std::any_of(leaked.begin(), leaked.end(), [&](const std::string& l) { return l.starts_with(pid); }))
          << helper << " not reported: " << testing::PrintToString(leaked);
      EXPECT_TRUE(test_support::is_gone(helper)) << helper;
    }
  }
}

// The guardian of this process, found by the mark it inherited.
std::optional<pid_t> own_guardian() {
  for (const pid_t pid : test_support::all_pids()) {
    const auto stat = test_support::proc_stat(pid);
    if (stat && stat->name.starts_with("brain_split_gua") && environment_holds(pid, guardian_mark)) return pid;
  }
  return std::nullopt;
}

// fd 2 into a file for the scope: what the run says on its own stderr.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& file)
      : saved_(::dup(STDERR_FILENO)), file_(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    ::dup2(file_.get(), STDERR_FILENO);
  }
  ~StderrToFile() { ::dup2(saved_.get(), STDERR_FILENO); }

 private:
  common::UniqueFd saved_;
  common::UniqueFd file_;
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Stopped, it fills the channel: the run goes on at its own pace and says so
// once; continued, the guardian catches up.
TEST(GuardianLink, AStoppedGuardianNeverHoldsUpTheRunAndIsSaidOnce) {
  test_support::TempDir tmp("cleanup_stopped");
  test_support::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  { auto first = harness::HomeDirectory::create(); ASSERT_TRUE(first); }
  const std::optional<pid_t> guardian = own_guardian();
  ASSERT_TRUE(guardian) << "no guardian carries " << guardian_mark;
  auto pidfd = common::open_pidfd(*guardian);
  ASSERT_TRUE(pidfd);
  ASSERT_TRUE(common::signal_pidfd(*pidfd, SIGSTOP));

  const fs::path said = tmp.path() / ".." / (tmp.path().filename().string() + ".stderr");
  {
    StderrToFile capture(said);
    // Far more than a socket's buffer holds; each a home made and removed,
    // and a run to completion, as a case's passes are.
    const auto start = Clock::now();
    for (int i = 0; i < 3000; ++i) {
      auto home = harness::HomeDirectory::create();
      ASSERT_TRUE(home) << home.error().describe();
      if (i % 10 == 0) {
        auto ran = harness::run_to_completion(harness::Command{"/bin/true", {}, {}});
        ASSERT_TRUE(ran) << ran.error().describe();
      }
    }
    EXPECT_LT(Clock::now() - start, 60s) << "sending to a stopped guardian held the run up";
    (void)common::signal_pidfd(*pidfd, SIGCONT);
    // Its next message finds it reading again.
    ASSERT_TRUE(test_support::eventually([&] {
      auto home = harness::HomeDirectory::create();
      return count(read_file(said), "reads again") == 1;
    }, 60s, 20ms)) << "the guardian never read again";
  }
  const std::string text = read_file(said);
  fs::remove(said);
  EXPECT_EQ(count(text, "has stopped reading"), 1u) << text;
  EXPECT_EQ(fs::directory_iterator(tmp.path()), fs::directory_iterator()) << "a home was left";
}

// A guardian of the test's own, from a copy beside which "taskkill" records
// what it is asked to kill and the state of that process at that moment.
class OwnGuardian {
 public:
  explicit OwnGuardian(const fs::path& dir, const fs::path& record) {
    fs::copy_file(BRAIN_SPLIT_GUARDIAN, dir / harness::guardian::protocol::program_name);
    fs::copy_file(BRAIN_SPLIT_CHAIN, dir / "taskkill");
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    ours_.reset(ends[0]);
    const common::UniqueFd theirs(ends[1]);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
    const std::string program = (dir / harness::guardian::protocol::program_name).string();
    std::vector<std::string> env{"TASKKILL_RECORD=" + record.string()};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& var : env) envp.push_back(var.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t first = 0;
    EXPECT_EQ(::posix_spawn(&first, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(first, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  void tell(char kind, const std::string& text, int attached = -1) {
    EXPECT_TRUE(common::send_with_descriptor(ours_.get(), std::string(1, kind) + text, attached));
  }


  // As a run ended by kill -KILL: the channel closes without a word.
  void run_ends() { ours_.reset(); }

 private:
  common::UniqueFd ours_;
};

TEST(Guardian, HoldsADaemonStillWhileItsTreeIsKilledAndEndsWhatRunsWithItsHomes) {
  test_support::TempDir dir("cleanup_guardian");
  const fs::path record = dir.path() / "taskkill.record";
  const fs::path home = dir.path() / "home";
  fs::create_directory(home);
  const fs::path ready = dir.path() / "ready";
  fs::create_directory(ready);
  OwnGuardian guardian(dir.path(), record);

  const std::vector<std::string> sleeper{BRAIN_SPLIT_CHAIN, "0", "keep", ready.string()};
  test_support::Child daemon(sleeper, {.env = {{"KYR_HOME", home.string()}}});
  // Never told of: a daemon started before the guardian could hear of it,
  // and one that names the home in another spelling.
  test_support::Child untold(sleeper, {.env = {{"KYR_HOME", home.string()}}});
  test_support::Child untold_slash(sleeper, {.env = {{"KYR_HOME", home.string() + "/"}}});
  test_support::Child stranger(sleeper, {.env = {{"KYR_HOME", std::nullopt}}});
  auto pidfd = common::open_pidfd(daemon.pid());
  ASSERT_TRUE(pidfd);
  guardian.tell(harness::guardian::protocol::home, home.string());
  guardian.tell(harness::guardian::protocol::daemon, "", pidfd->get());
  guardian.run_ends();

  const std::vector<pid_t> ended_pids{daemon.pid(), untold.pid(), untold_slash.pid()};
  for (test_support::Child* ended : {&daemon, &untold, &untold_slash}) {
    EXPECT_EQ(ended->wait_for(10s), std::optional<int>(128 + SIGKILL)) << ended->pid();
  }
  EXPECT_EQ(stranger.wait_for(500ms), std::nullopt) << "a process of no home of the run was ended";
  EXPECT_TRUE(test_support::eventually([&] { return !fs::exists(home); }, 10s, 10ms)) << "the home was left";

  // Each tree kill found its process stopped: the pid was still its own.
  std::istringstream lines(read_file(record));
  std::vector<std::string> kills;
  for (std::string line; std::getline(lines, line);) kills.push_back(line);
  for (const pid_t pid : ended_pids) {
    EXPECT_NE(std::find(kills.begin(), kills.end(), std::to_string(pid) + " T"), kills.end()) << read_file(record);
  }
  // Never one that ran on: only stopped, or already gone ("?").
  for (const std::string& kill : kills) EXPECT_TRUE(kill.ends_with(" T") || kill.ends_with(" ?")) << kill;
}

}  // namespace

namespace {

// A whole run whose messages to the guardian fail, by strace's injector: the
// channel full from the third message on, or broken at the fifth. Either is
// said once on brain_split's own stderr, the run passes all the same (a live
// guardian that missed messages does not take the run for ended), and no
// home is left.
TEST(GuardianLink, FailedSendsAreSaidOnceAndTheRunGoesOn) {
  constexpr const char* strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "no " << strace << " to inject the failures with";
  struct Row {
    const char* injection;
    const char* said;
  };
  for (const Row& row : {Row{"sendmsg:error=EAGAIN:when=3+", "the guardian of this run has stopped reading"},
                         Row{"sendmsg:error=EPIPE:when=5", "the guardian of this run has ended"}}) {
    SCOPED_TRACE(row.injection);
    test_support::TempDir tmp("cleanup_injected");
    test_support::CapturedChild run({strace, "-qq", "-f", "-o", "/dev/null", "-e", "trace=sendmsg", "-e",
                                     std::string("inject=") + row.injection, BRAIN_SPLIT},
                                    {.env = {{"TMPDIR", tmp.path().string()}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
    const test_support::Output output = run.finish(120s);
    EXPECT_EQ(output.status, 0) << output.out << output.err;
    EXPECT_EQ(count(output.err, row.said), 1u) << output.err;
    EXPECT_EQ(fs::directory_iterator(tmp.path()), fs::directory_iterator()) << "a home was left";
  }
}

}  // namespace

namespace {

// A home that something still writes into while it is removed is removed
// all the same, on the passing path too (a case's own removal).
TEST(Homes, AHomeBeingWrittenIntoIsRemovedAllTheSame) {
  test_support::TempDir tmp("cleanup_written");
  test_support::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    fs::path path;
    std::optional<test_support::Child> writer;
    {
      auto home = harness::HomeDirectory::create();
      ASSERT_TRUE(home) << home.error().describe();
      path = home->path();
      writer.emplace(std::vector<std::string>{BRAIN_SPLIT_CHAIN, "write", path.string()});
      ASSERT_TRUE(test_support::eventually([&] { return fs::exists(path / "written.10"); }, 10s, 1ms));
    }
    EXPECT_FALSE(fs::exists(path)) << "the home was left while something wrote into it";
    EXPECT_EQ(writer->wait_for(10s), std::optional<int>(0)) << "the writer never saw its directory go";
  }
}

}  // namespace
