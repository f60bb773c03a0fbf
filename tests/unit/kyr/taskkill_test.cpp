// The real taskkill against real process trees. This test process adopts the
// orphans of the trees it builds (child subreaper), so that a process that
// escaped a tree kill is found among its children, and none is left behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace kyr_test {
namespace {

// The pids of our children, adopted orphans included, that still run.
std::vector<pid_t> live_children() { return live_children_of(::getpid()); }

// A tree from the fixture, with the pids its members announced.
class Tree {
 public:
  // Blocks until `announced` pids have been read from the fixture's output, or until that output
  // ends or holds something other than a number. pids() can then be shorter than asked, which is
  // why tests check its size where they depend on it. The tests take pids()[0] for the root.
  Tree(const std::string& mode, int count, int announced) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    common::UniqueFd read_end(ends[0]), write_end(ends[1]);
    root_.emplace(std::vector<std::string>{PROCESS_TREE_EXE, mode, std::to_string(count)},
                  std::vector<EnvChange>{}, Child::Streams{-1, write_end.get(), -1});
    // Our own copy of the write end must go: while it is open, a fixture that died early would
    // never bring end-of-file, and the read below would hang.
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
  // As a subreaper this process becomes the parent of descendants whose own parent has died,
  // instead of init. That is what makes live_children() able to see them.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    for (pid_t pid : live_children()) ::kill(pid, SIGKILL);
    // WNOHANG collects only children that have already ended, so the clean-up never blocks on one
    // that has not.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  static Output taskkill(std::vector<std::string> args) {
    args.insert(args.begin(), taskkill_exe());
    return run(args);
  }
};

// The sibling has the same parent as the tree but lies outside it, so it must survive. The
// expected text goes on after the pid, so that 12 is not found in a line about 123. Killed by
// signal 9, the root reports 128 + 9 = 137.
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

// The child outlives its parent here, is adopted by this test and is killed in TearDown. The
// switches are in lower case on purpose: both spellings must work.
TEST_F(TaskkillTree, WithoutTreeOnlyTheProcessItselfEnds) {
  Tree tree("chain", 2, 2);
  Output out = taskkill({"/pid", std::to_string(tree.pids()[0]), "/f"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "SUCCESS: The process with PID " + std::to_string(tree.pids()[0]) + " has been terminated.\n");
  EXPECT_EQ(tree.root().wait(), 128 + SIGKILL);
  EXPECT_FALSE(is_gone(tree.pids()[1]));
}

// Without /F the signal is SIGTERM, so the root reports 128 + 15 = 143. A stopped process does not
// act on SIGTERM until it is continued, so members that were left stopped would never be gone.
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
    // The message is built only on failure, when the last poll left `escaped` filled, so front()
    // has an element.
    return escaped.empty();
  }, 5s)) << escaped.size() << " processes of the tree still run, the first " << escaped.front();
}

// Several of these would be dangerous if narrowed to a pid_t: 4294967295 becomes -1, which kill()
// takes for every process it may signal, and 4294967296 becomes 0, the caller's own group. pid_max
// is itself one above the highest pid Linux hands out.
TEST_F(TaskkillTree, PidsOutsideTheSystemRangeOrOfNoProcessAreNotFound) {
  Tree sentinel("chain", 1, 1);
  pid_t dead;
  {
    Child gone({PROCESS_TREE_EXE, "bad-mode", "0"}, {}, {});
    // The pid is noted before wait() reaps the child; after that the number belongs to no process
    // unless it is handed out again.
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

}  // namespace
}  // namespace kyr_test
