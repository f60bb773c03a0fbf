// kill_daemon_tree against a brain that ends while it is being judged and
// whose pid is taken at once by a stranger: another child of the broker's,
// with a child of its own, so that every look at /proc by number says the
// stranger is the daemon's. strace holds the harness back at the gap; the
// stranger is given the pid through ns_last_pid, which only a fresh pid
// namespace makes safe to write: the cases of PidReuseInNamespace run there,
// started by PidReuse as pid 1 of a namespace of their own.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/child_posix.hpp"
#include "support/eventually.hpp"
#include "support/proc_posix.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::CapturedChild;
using test_support::ChildOptions;
using test_support::eventually;
using test_support::process_state;
using test_support::run;

const std::string strace_exe = "/usr/bin/strace";
const std::string unshare_exe = "/usr/bin/unshare";
constexpr const char* in_namespace_variable = "KYR_PID_REUSE_TEST_IN_PID_NAMESPACE";

// How long strace holds the call back, and how long the test lets the driver
// take to reach it once it has said which brain it will kill.
constexpr auto held_back = 3s;
constexpr auto reach_the_call = 1s;

// No entry at all: reaped, so the number is free to be given again.
bool freed(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

pid_t parent_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("PPid:")) return std::stoi(line.substr(5));
  }
  return 0;
}

class PidReuseInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(in_namespace_variable) == nullptr) {
      GTEST_SKIP() << "runs only in a fresh pid namespace, started by PidReuse";
    }
  }
};

// One gap of the judgement, held open by strace in the driver.
struct Gap {
  std::string label;
  std::string inject;
  // What the kill reports, after "pid N" or "taskkill /PID N /F /T".
  std::string reported = " was not killed: it is not a running process";
  bool by_taskkill = false;  // the report names taskkill's run, not the pid
};

// The brain is killed and reaped while the harness is held in each gap, and
// the broker starts the stranger on its pid: the kill must report the brain
// gone, and neither the stranger nor its child may be stopped or killed.
void check_gaps(const std::vector<Gap>& gaps) {
  const std::string path = fs::path(TASKKILL_EXE).parent_path().string() + ":" +
                           (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (const Gap& gap : gaps) {
    SCOPED_TRACE(gap.label);
    const test_support::TempDir home("pid-reuse");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    common::UniqueFd stdin_read(ends[0]);
    common::UniqueFd stdin_write(ends[1]);
    const std::string call = gap.inject.substr(7, gap.inject.find(':') - 7);
    std::vector<std::string> traced{strace_exe, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e", gap.inject};
    // Only taskkill's start is held back, not the driver's nor the broker's.
    if (call == "execve") traced.insert(traced.end(), {"-P", TASKKILL_EXE});
    traced.insert(traced.end(), {REUSE_KILL_DRIVER, REUSE_BROKER, home.path().string()});
    CapturedChild driver(traced,
                         {.env = {{"ASAN_OPTIONS", "detect_leaks=0"}, {"PATH", path}}, .in = stdin_read.get()});
    stdin_read.reset();
    ASSERT_TRUE(driver.read_until("brain ", 30s)) << driver.out() << driver.err();
    pid_t brain = 0;
    std::ifstream(home.path() / "brain.pid") >> brain;
    ASSERT_GT(brain, 1);
    const pid_t broker = parent_of(brain);
    ASSERT_GT(broker, 1);
    std::this_thread::sleep_for(reach_the_call);

    ASSERT_EQ(::kill(brain, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return freed(brain); }, 10s)) << "the broker never reaped the brain";
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << brain - 1;
      last.flush();
      if (!last) GTEST_SKIP() << "/proc/sys/kernel/ns_last_pid cannot be written here";
    }
    ASSERT_EQ(::kill(broker, SIGUSR1), 0);
    pid_t stranger = 0;
    pid_t strangers_child = 0;
    ASSERT_TRUE(eventually([&] {
      std::ifstream(home.path() / "stranger.pids") >> stranger >> strangers_child;
      return strangers_child != 0;
    }, 10s)) << "the broker never started the stranger";
    if (stranger != brain) GTEST_SKIP() << "the pid went to " << stranger << ", not " << brain;

    const std::string gone =
        (gap.by_taskkill ? "taskkill /PID " + std::to_string(brain) + " /F /T" : "pid " + std::to_string(brain)) +
        gap.reported;
    EXPECT_TRUE(driver.read_until(gone, 30s)) << driver.out() << driver.err();
    for (pid_t pid : {stranger, strangers_child}) {
      EXPECT_EQ(process_state(pid), 'S') << pid << " was stopped or killed";
      EXPECT_EQ(parent_of(pid), pid == stranger ? broker : stranger) << pid << " is not where it was started";
    }

    // Ours alone in this namespace, and running: the numbers cannot name anyone
    // else. Ended before the driver, since they hold its output open; the
    // broker reaps them.
    for (pid_t pid : {strangers_child, stranger}) ::kill(pid, SIGKILL);
    stdin_write.reset();
    const test_support::Output out = driver.finish(30s);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

std::string held_back_usec() { return std::to_string(std::chrono::microseconds(held_back).count()); }

// The gaps the harness closes: a brain that ends there by itself.
TEST_F(PidReuseInNamespace, ABrainEndedInTheGapLeavesTheStrangerOnItsPidAlone) {
  check_gaps({
      // The pidfd is open: the brain ends right after it, before /proc is read.
      {"between the pidfd and the lineage read", "inject=pidfd_open:delay_exit=" + held_back_usec() + ":when=1+"},
      // The lineage has been proved: the brain ends before it is stopped.
      {"between the lineage read and the stop",
       "inject=pidfd_send_signal:delay_enter=" + held_back_usec() + ":when=1+"},
  });
}

// Proved and stopped, the brain cannot end by itself; killed by someone else
// (its broker, say) before taskkill has started, and reaped, its pid is free
// again. taskkill is given the number, and the start the brain had: the
// stranger on the pid started later, and taskkill finds no such process.
TEST_F(PidReuseInNamespace, ABrainKilledByAnotherWhileHeldLeavesTheStrangerOnItsPidAlone) {
  check_gaps({{"between the stop and the start of taskkill",
               "inject=execve:delay_enter=" + held_back_usec() + ":when=1+", " exited with code 128", true}});
}

// The cases of PidReuseInNamespace in a fresh pid namespace (unshare, as
// root), this test process its pid 1.
TEST(PidReuse, CasesInAFreshPidNamespacePass) {
  if (!fs::exists(strace_exe)) GTEST_SKIP() << "no " << strace_exe << " to hold the harness back";
  if (!fs::exists(unshare_exe)) GTEST_SKIP() << "no " << unshare_exe << " to make a fresh pid namespace";
  const test_support::Output probe = run({unshare_exe, "-pf", "--mount-proc", "/bin/true"});
  if (probe.status != 0) GTEST_SKIP() << "unshare -pf --mount-proc fails here: " << probe.err;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const test_support::Output out = run({unshare_exe, "-pf", "--mount-proc", self,
                                        "--gtest_filter=PidReuseInNamespace.*"},
                                       {.env = {{in_namespace_variable, "1"}}}, 120s);
  if (out.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out.out;
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_NE(out.out.find("[  PASSED  ] 2 tests."), std::string::npos) << out.out << out.err;
}

}  // namespace
