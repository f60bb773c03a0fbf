// The real taskkill against real process trees. This test process adopts the
// orphans of the trees it builds (child subreaper), so that a process that
// escaped a tree kill is found among its children, and none is left behind.
// What may only be tried where nothing else lives (pid 1, our own ancestors,
// a taskkill killed half-way) runs in a fresh pid namespace: the cases of
// InNamespace, started there by TaskkillNamespace.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/child_posix.hpp"
#include "support/eventually.hpp"
#include "support/proc_posix.hpp"

namespace taskkill_test {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedChild;
using test_support::Child;
using test_support::ChildOptions;
using test_support::eventually;
using test_support::is_gone;
using test_support::Output;
using test_support::process_state;
using test_support::run;

std::string taskkill_exe() { return TASKKILL_EXE; }


// The pids of our children, adopted orphans included, that still run.
std::vector<pid_t> live_children() { return test_support::live_children_of(::getpid()); }

// A tree from the fixture, with the pids its members announced.
class Tree {
 public:
  Tree(const std::string& mode, int count, int announced)
      : Tree(std::vector<std::string>{mode, std::to_string(count)}, announced) {}
  Tree(const std::vector<std::string>& args, int announced) {
    std::vector<std::string> argv{PROCESS_TREE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    common::UniqueFd read_end(ends[0]), write_end(ends[1]);
    root_.emplace(argv, ChildOptions{.out = write_end.get()});
    write_end.reset();
    // Kept open to the end: members that announce themselves later must not
    // die of a closed pipe.
    lines_ = ::fdopen(read_end.release(), "r");
    int pid;
    while (static_cast<int>(pids_.size()) < announced && std::fscanf(lines_, "%d", &pid) == 1) pids_.push_back(pid);
  }
  ~Tree() { std::fclose(lines_); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  Child& root() { return *root_; }
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::optional<Child> root_;
  FILE* lines_ = nullptr;
  std::vector<pid_t> pids_;
};

class TaskkillTree : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  // Killing a child hands its children to us: again until none is left.
  void TearDown() override {
    int round_limit = 100;
    for (std::vector<pid_t> left = live_children(); !left.empty() && round_limit-- > 0; left = live_children()) {
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      for (pid_t pid : left) ::waitpid(pid, nullptr, 0);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  static Output taskkill(std::vector<std::string> args) {
    args.insert(args.begin(), taskkill_exe());
    return run(args);
  }
};

TEST_F(TaskkillTree, ThreeLevelTreeEndsAndASiblingIsLeftAlone) {
  Tree sibling("chain", 1, 1);
  Tree tree("chain", 3, 3);
  ASSERT_EQ(tree.pids().size(), 3u);
  const pid_t root = tree.pids()[0];
  Output out = taskkill({"/PID", std::to_string(root), "/F", "/T"});
  EXPECT_EQ(out.status, 0) << out.err;
  for (pid_t pid : tree.pids()) {
    EXPECT_TRUE(eventually([&] { return is_gone(pid); })) << pid;
    EXPECT_NE(out.out.find("SUCCESS: The process with PID " + std::to_string(pid) + " (child process of PID "),
              std::string::npos)
        << out.out;
  }
  EXPECT_FALSE(is_gone(sibling.pids()[0]));
  EXPECT_EQ(tree.root().wait(), 128 + SIGKILL);
}

TEST_F(TaskkillTree, WithoutTreeOnlyTheProcessItselfEnds) {
  Tree tree("chain", 2, 2);
  Output out = taskkill({"/pid", std::to_string(tree.pids()[0]), "/f"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "SUCCESS: The process with PID " + std::to_string(tree.pids()[0]) + " has been terminated.\n");
  EXPECT_EQ(tree.root().wait(), 128 + SIGKILL);
  EXPECT_FALSE(is_gone(tree.pids()[1]));
}

TEST_F(TaskkillTree, TreeWithoutForceIsTerminatedNotLeftFrozen) {
  Tree tree("chain", 3, 3);
  Output out = taskkill({"/T", "/PID", std::to_string(tree.pids()[0])});
  EXPECT_EQ(out.status, 0) << out.err;
  for (pid_t pid : tree.pids()) EXPECT_TRUE(eventually([&] { return is_gone(pid); })) << pid;
  EXPECT_EQ(tree.root().wait(), 128 + SIGTERM);
}

TEST_F(TaskkillTree, AProcessForkingDuringTheWalkCannotEscape) {
  Tree spawner("spawner", 1000, 20);  // killed while it is still forking
  ASSERT_EQ(spawner.pids().size(), 20u);
  Output out = taskkill({"/PID", std::to_string(spawner.pids()[0]), "/F", "/T"});
  EXPECT_EQ(out.status, 0) << out.err;
  spawner.root().wait();
  std::vector<pid_t> escaped;
  EXPECT_TRUE(eventually([&] {
    escaped = live_children();
    return escaped.empty();
  }, 5s)) << escaped.size() << " processes of the tree still run, the first " << escaped.front();
}

TEST_F(TaskkillTree, PidsOutsideTheSystemRangeOrOfNoProcessAreNotFound) {
  Tree sentinel("chain", 1, 1);
  pid_t dead;
  {
    Child gone({PROCESS_TREE_EXE, "bad-mode", "0"});
    dead = gone.pid();
    gone.wait();
  }
  std::string pid_max;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  for (const std::string& pid : {std::string("0"), std::string("4294967295"), std::string("4294967296"),
                                 std::string("-1"), pid_max, std::string("abc"), std::to_string(dead)}) {
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"/F", "/T"}}) {
      std::vector<std::string> args{"/PID", pid};
      args.insert(args.end(), extra.begin(), extra.end());
      Output out = taskkill(args);
      EXPECT_EQ(out.status, 128) << pid;
      EXPECT_EQ(out.err, "ERROR: The process \"" + pid + "\" not found.\n");
      EXPECT_EQ(out.out, "");
    }
  }
  EXPECT_FALSE(is_gone(sentinel.pids()[0])) << "something was signalled";
}

TEST_F(TaskkillTree, InvalidSyntaxEndsWithStatusOne) {
  Output out = taskkill({"/F"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err,
            "ERROR: Invalid syntax. Neither /FI nor /PID nor /IM were specified.\n"
            "Type \"TASKKILL /?\" for usage.\n");
}

// The pids that the SUCCESS lines of a report name.
std::vector<pid_t> reported_ended(const std::string& out) {
  std::vector<pid_t> pids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    pid_t pid = 0;
    if (std::sscanf(line.c_str(), "SUCCESS: The process with PID %d ", &pid) == 1) pids.push_back(pid);
  }
  return pids;
}

// One pidfd per member would run out long before: wide, deep, and both.
TEST_F(TaskkillTree, TreesLargerThanTheDescriptorLimitEndInFull) {
  const std::string prlimit = "/usr/bin/prlimit";
  if (!std::filesystem::exists(prlimit)) GTEST_SKIP() << "no " << prlimit << " to lower the descriptor limit";
  struct Row {
    std::vector<std::string> tree;
    int members;
  };
  const Row rows[] = {{{"fan", "1100", "1"}, 1101}, {{"fan", "33", "2"}, 1 + 33 + 33 * 33}, {{"fan", "1", "1100"}, 1101}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.tree));
    Tree tree(row.tree, row.members);
    ASSERT_EQ(static_cast<int>(tree.pids().size()), row.members);
    const Output out = run({prlimit, "--nofile=1024:1024", taskkill_exe(), "/PID", std::to_string(tree.pids()[0]),
                            "/F", "/T"}, {}, 120s);
    EXPECT_EQ(out.status, 0) << out.err.substr(0, 2000);
    EXPECT_EQ(static_cast<int>(reported_ended(out.out).size()), row.members);
    std::vector<pid_t> left;
    EXPECT_TRUE(eventually([&] {
      left = live_children();
      return left.empty();
    }, 10s)) << left.size() << " processes of the tree still run";
    tree.root().wait();
  }
}

const std::string strace_exe = "/usr/bin/strace";
// LeakSanitizer cannot work under ptrace, and says so with exit status 1.
const ChildOptions traced_options{.env = {{"ASAN_OPTIONS", "detect_leaks=0"}}};

// One system call of taskkill's failing with one error: every `when`-th
// occurrence numbered from the start of each process.
struct Fault {
  std::string call;
  std::string error;
};

const Fault faults[] = {
    {"openat", "EIO"},     {"openat", "ENOENT"}, {"openat", "EINTR"},          {"read", "EIO"},
    {"read", "EINTR"},     {"getdents64", "EIO"}, {"pidfd_open", "EMFILE"},    {"pidfd_open", "ESRCH"},
    {"pidfd_send_signal", "EPERM"}, {"pidfd_send_signal", "EINTR"}, {"poll", "ENOMEM"},
};

// How often taskkill makes `call` in `command` (run under strace).
int occurrences(const std::string& call, const std::vector<std::string>& command) {
  const std::string log = ::testing::TempDir() + "/taskkill-calls-" + std::to_string(::getpid());
  std::vector<std::string> traced{strace_exe, "-f", "-qq", "-o", log, "-e", "trace=" + call};
  traced.insert(traced.end(), command.begin(), command.end());
  run(traced, traced_options);
  std::ifstream lines(log);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("resumed>") == std::string::npos && line.find(call + "(") != std::string::npos) ++count;
  }
  std::filesystem::remove(log);
  return count;
}

// A few occurrences spread over 1 to `count`, the last among them.
std::vector<int> some_of(int count) {
  constexpr int wanted = 8;
  std::vector<int> chosen;
  for (int i = 1; i <= wanted && count > 0; ++i) {
    const int n = std::max(1, count * i / wanted);
    if (chosen.empty() || chosen.back() != n) chosen.push_back(n);
  }
  return chosen;
}

std::vector<std::string> injected(const Fault& fault, int when, std::vector<std::string> command) {
  std::vector<std::string> traced{strace_exe, "-f", "-qq", "-e", "trace=none", "-e",
                                  "inject=" + fault.call + ":error=" + fault.error + ":when=" + std::to_string(when)};
  traced.insert(traced.end(), command.begin(), command.end());
  return traced;
}

class TaskkillFaults : public TaskkillTree {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(strace_exe)) GTEST_SKIP() << "no " << strace_exe << " to inject failures";
    TaskkillTree::SetUp();
  }
};

// A failure while the tree is read leaves no member reported ended that
// runs, says so in the exit status, and signals nothing outside the tree.
TEST_F(TaskkillFaults, AFailedCallWhileTheTreeIsReadIsNeverASuccess) {
  for (const Fault& fault : faults) {
    const auto counting = [&] {
      Tree tree({"fan", "2", "2"}, 7);
      return occurrences(fault.call, {taskkill_exe(), "/PID", std::to_string(tree.pids()[0]), "/F", "/T"});
    };
    for (int when : some_of(counting())) {
      SCOPED_TRACE(fault.call + " " + fault.error + " at " + std::to_string(when));
      Tree sibling("chain", 1, 1);
      Tree tree({"fan", "2", "2"}, 7);
      ASSERT_EQ(tree.pids().size(), 7u);
      const Output out = run(injected(fault, when, {taskkill_exe(), "/PID", std::to_string(tree.pids()[0]), "/F", "/T"}),
                             traced_options);
      EXPECT_NE(out.status, 128) << "a running process was not found\n" << out.err;
      EXPECT_LT(out.status, 128) << out.err;
      for (pid_t pid : reported_ended(out.out)) EXPECT_TRUE(is_gone(pid)) << pid << " reported ended, still runs";
      if (out.status == 0) {
        for (pid_t pid : tree.pids()) EXPECT_TRUE(eventually([&] { return is_gone(pid); })) << pid << " runs";
      }
      std::vector<pid_t> stopped;
      EXPECT_TRUE(eventually([&] {
        stopped.clear();
        for (pid_t pid : tree.pids()) {
          if (process_state(pid) == 'T') stopped.push_back(pid);
        }
        return stopped.empty();
      })) << stopped.size() << " left stopped";
      EXPECT_EQ(process_state(sibling.pids()[0]), 'S') << "the sibling was signalled";
      TearDown();
    }
  }
}

// A failure while the ancestors are read never gets one of them signalled:
// taskkill aimed at its grandparent refuses it, whatever fails.
TEST_F(TaskkillFaults, AFailedCallWhileTheAncestorsAreReadSignalsNoAncestor) {
  const std::vector<std::string> command{taskkill_exe(), "/PID", "@INIT", "/F", "/T"};
  for (const Fault& fault : faults) {
    const std::string log = ::testing::TempDir() + "/taskkill-ancestor-calls";
    int count = 0;
    {
      std::vector<std::string> traced{PROCESS_TREE_EXE, "init", strace_exe, "-f", "-qq", "-o", log,
                                      "-e", "trace=" + fault.call};
      traced.insert(traced.end(), command.begin(), command.end());
      run(traced, traced_options);
      std::ifstream lines(log);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("resumed>") == std::string::npos && line.find(fault.call + "(") != std::string::npos) ++count;
      }
      std::filesystem::remove(log);
    }
    for (int when : some_of(count)) {
      SCOPED_TRACE(fault.call + " " + fault.error + " at " + std::to_string(when));
      std::vector<std::string> wrapped{PROCESS_TREE_EXE, "init"};
      const std::vector<std::string> traced = injected(fault, when, command);
      wrapped.insert(wrapped.end(), traced.begin(), traced.end());
      const Output out = run(wrapped, traced_options);
      EXPECT_NE(out.status, 128 + SIGKILL) << "the grandparent was killed";
      EXPECT_NE(out.status, 0) << out.out;
      EXPECT_NE(out.status, 128) << "an ancestor was not found\n" << out.err;
      EXPECT_EQ(out.out.find("SUCCESS"), std::string::npos) << out.out;
    }
  }
}

constexpr const char* in_namespace_variable = "KYR_TASKKILL_TEST_IN_PID_NAMESPACE";

// The cases that TaskkillNamespace runs in a fresh pid namespace, where pid 1
// is the fixture's init and this test process its child.
class InNamespace : public TaskkillTree {
 protected:
  void SetUp() override {
    if (std::getenv(in_namespace_variable) == nullptr) {
      GTEST_SKIP() << "runs only in a fresh pid namespace, through TaskkillNamespace.CasesInAFreshPidNamespacePass";
    }
    TaskkillTree::SetUp();
  }
};

// Every process of this pid namespace that is stopped.
std::vector<pid_t> stopped_processes() {
  std::vector<pid_t> stopped;
  for (const pid_t pid : test_support::all_pids()) {
    if (process_state(pid) == 'T') stopped.push_back(pid);
  }
  return stopped;
}

TEST_F(InNamespace, PidOneAndTheCallersAncestorsAreRefusedAndSentNothing) {
  Tree bystander("sentinel", 2, 2);  // under us, and so under every ancestor; a SIGCONT ends it
  ASSERT_EQ(bystander.pids().size(), 2u);
  ASSERT_EQ(::getppid(), 1);
  const std::string self = std::to_string(::getpid());
  struct Row {
    std::string pid;
    std::vector<std::string> options;
    bool through_a_wrapper;  // taskkill started by a process in between, which makes us its grandparent
    std::string parent_part;
  };
  const Row rows[] = {
      {"1", {"/F"}, false, ""},
      {"1", {}, false, ""},
      {"1", {"/F", "/T"}, false, " (child process of PID 0)"},
      {self, {"/F", "/T"}, false, " (child process of PID 1)"},
      {self, {"/T"}, true, " (child process of PID 1)"},
      {self, {"/F"}, true, ""},
  };
  for (const Row& row : rows) {
    std::vector<std::string> command{taskkill_exe(), "/PID", row.pid};
    command.insert(command.end(), row.options.begin(), row.options.end());
    SCOPED_TRACE(testing::PrintToString(command) + (row.through_a_wrapper ? " through a wrapper" : ""));
    if (row.through_a_wrapper) command.insert(command.begin(), {PROCESS_TREE_EXE, "init"});
    const Output out = run(command);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "ERROR: The process with PID " + row.pid + row.parent_part +
                           " could not be terminated.\nReason: This is critical system process.\n");
    EXPECT_EQ(out.out, "");
  }
  for (pid_t pid : bystander.pids()) EXPECT_EQ(process_state(pid), 'S') << pid << " was signalled";
}

// A taskkill that is killed, or interrupted, while it works through a tree
// leaves no process of it stopped; and what it reports as ended has ended.
TEST_F(InNamespace, ATreeKillCutShortLeavesNothingStopped) {
  for (int signal : {SIGKILL, SIGINT, SIGKILL, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    Tree tree("chain", 20, 20);  // one generation per level: a long walk
    ASSERT_EQ(tree.pids().size(), 20u);
    CapturedChild taskkill({taskkill_exe(), "/PID", std::to_string(tree.pids()[0]), "/F", "/T"});
    // Part-way: a member stopped, or one ended.
    eventually([&] {
      for (pid_t pid : tree.pids()) {
        if (const auto state = process_state(pid); !state || *state == 'T' || *state == 'Z') return true;
      }
      return false;
    }, 10s, 0ms);
    taskkill.signal(signal);
    const std::optional<int> status = taskkill.wait_for(30s);
    EXPECT_TRUE(status == 0 || status == 128 + signal) << status.value_or(-1);

    std::vector<pid_t> stopped;
    EXPECT_TRUE(eventually([&] {
      stopped = stopped_processes();
      return stopped.empty();
    }, 5s)) << stopped.size() << " processes left stopped, the first " << stopped.front();

    EXPECT_TRUE(taskkill.read_to_end(30s)) << "its report never ended";
    std::istringstream reported(taskkill.out());
    for (std::string line; std::getline(reported, line);) {
      pid_t pid = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "SUCCESS: The process with PID %d ", &pid), 1) << line;
      EXPECT_TRUE(eventually([&] { return is_gone(pid); }, 5s)) << line;
    }
  }
}

// The pid of the process taskkill holds is taken by a stranger between its
// pidfd and its read of /proc (the read held back by strace): what /proc then
// says is the stranger's, and must not be taken for the held process.
TEST_F(InNamespace, APidReusedWhileItIsReadNeverRedirectsTheKill) {
  if (!std::filesystem::exists(strace_exe)) GTEST_SKIP() << "no " << strace_exe << " to hold a read back";
  const common::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::optional<Child> target(std::in_place, std::vector<std::string>{PROCESS_TREE_EXE, "chain", "1"},
                              ChildOptions{.out = null.get()});
  const pid_t pid = target->pid();
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  CapturedChild taskkill({strace_exe, "-f", "-qq", "-P", stat, "-e", "trace=openat", "-e",
                          "inject=openat:delay_enter=1500000:when=1", "-o", "/dev/null", taskkill_exe(), "/PID",
                          std::to_string(pid), "/F", "/T"},
                         traced_options);
  std::this_thread::sleep_for(700ms);  // taskkill holds the pidfd and waits in its read
  target->signal(SIGKILL);
  target->wait();
  target.reset();
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << pid - 1;
  }
  Tree stranger("chain", 2, 2);
  if (stranger.pids()[0] != pid) GTEST_SKIP() << "the pid went to " << stranger.pids()[0] << ", not " << pid;
  const Output out = taskkill.finish(30s);
  EXPECT_EQ(out.status, 128) << out.out << out.err;
  EXPECT_EQ(out.out, "");
  for (pid_t member : stranger.pids()) EXPECT_EQ(process_state(member), 'S') << member << " was signalled";
}

// The cases of InNamespace, with the forking tree, in a fresh pid namespace
// made by unshare (util-linux; root, or user namespaces).
TEST(TaskkillNamespace, CasesInAFreshPidNamespacePass) {
  const std::string unshare = "/usr/bin/unshare";
  if (!std::filesystem::exists(unshare)) GTEST_SKIP() << "no " << unshare << " to make a fresh pid namespace";
  const Output probe = run({unshare, "-pf", "--mount-proc", "/bin/true"});
  if (probe.status != 0) GTEST_SKIP() << "unshare -pf --mount-proc fails here: " << probe.err;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const Output out = run({unshare, "-pf", "--mount-proc", PROCESS_TREE_EXE, "init", self,
                          "--gtest_filter=InNamespace.*:TaskkillTree.AProcessForkingDuringTheWalkCannotEscape"},
                         {.env = {{in_namespace_variable, "1"}}}, 120s);
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_NE(out.out.find("[  PASSED  ] 4 tests."), std::string::npos) << out.out << out.err;
}

}  // namespace
}  // namespace taskkill_test
