// Our taskkill.exe on real process trees under Windows (Wine in CI).

#include <gtest/gtest.h>

#include <string>

#include "harness/daemon.hpp"
#include "support/processes_win32.hpp"

namespace win32_test {
namespace {

std::string taskkill() { return program(L"taskkill.exe"); }

TEST(TaskkillWin32, ForcedTreeKillEndsEveryDescendantAndTheirConsoleHostsButNoSibling) {
  Tree tree(2);
  Tree sibling(0);  // another child of the same parent, this test
  ASSERT_EQ(tree.members().size(), 3u);

  const Output out = run(taskkill(), {"/pid", std::to_string(tree.root()), "/t", "/f"});
  EXPECT_EQ(out.exit_code, 0u) << out.out << out.err;
  for (const auto& member : tree.members()) {
    EXPECT_TRUE(ends_within(member.process.get(), 30s)) << "member " << member.pid << " outlived the tree kill";
    EXPECT_NE(out.out.find("with PID " + std::to_string(member.pid) + " (child process of PID "), std::string::npos)
        << out.out;
  }
  for (const auto& companion : tree.companions()) {
    EXPECT_TRUE(ends_within(companion.process.get(), 30s)) << "process " << companion.pid << " outlived the tree kill";
  }
  EXPECT_FALSE(has_ended(sibling.members().front().process.get()));
}

TEST(TaskkillWin32, WithoutTreeOrForceOnlyWhatWasAskedEnds) {
  struct Row {
    std::vector<std::string> options;
    harness::ExitCode exit_code;
    std::string report;  // on stdout for success, on stderr otherwise
    bool root_ends;
  };
  const Row rows[] = {
      {{"/F"}, 0, "SUCCESS: The process with PID ", true},
      // A console program has no window to close: Windows refuses it without /F, and so do we.
      {{}, 1, "could not be terminated.", false},
      {{"/T"}, 1, "This process can only be terminated forcefully (with /F option).", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.options));
    Tree tree(1);
    std::vector<std::string> args = {"/PID", std::to_string(tree.root())};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const Output out = run(taskkill(), args);
    EXPECT_EQ(out.exit_code, row.exit_code) << out.out << out.err;
    EXPECT_NE((row.exit_code == 0 ? out.out : out.err).find(row.report), std::string::npos) << out.out << out.err;
    EXPECT_EQ(ends_within(tree.members()[0].process.get(), row.root_ends ? 30s : 500ms), row.root_ends);
    EXPECT_FALSE(has_ended(tree.members()[1].process.get())) << "the child is left alone without /T /F";
  }
}

TEST(TaskkillWin32, APidWithoutAProcessIsNotFound) {
  // A process that has ended, but whose pid we pin by holding its handle.
  Tree gone(0);
  const auto& member = gone.members().front();
  TerminateProcess(member.process.get(), 1);
  ASSERT_TRUE(ends_within(member.process.get(), 30s));
  for (const std::string& pid : {std::to_string(member.pid), std::string("4294967295")}) {
    const Output out = run(taskkill(), {"/PID", pid, "/F", "/T"});
    EXPECT_EQ(out.exit_code, 128u);
    EXPECT_EQ(out.err, "ERROR: The process \"" + pid + "\" not found.\r\n");
  }
}

// The pid comes from wherever the caller read it: the idle and system
// processes and the caller itself are refused, with Windows' words, and
// nothing under the caller is ended either.
TEST(TaskkillWin32, TheSystemProcessesAndTheCallerAreRefused) {
  Tree bystander(1);  // under us, the caller
  const std::string self = std::to_string(GetCurrentProcessId());
  const std::string reason = " could not be terminated.\r\nReason: This is critical system process.\r\n";
  const std::vector<std::string> rows[] = {{"0", "/F"}, {"4", "/F"}, {"4"}, {"4", "/F", "/T"},
                                           {self, "/F"}, {self, "/F", "/T"}, {self, "/T"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row));
    std::vector<std::string> args = {"/PID"};
    args.insert(args.end(), row.begin(), row.end());
    const Output out = run(taskkill(), args);
    EXPECT_EQ(out.exit_code, 1u);
    EXPECT_EQ(out.out, "");
    const bool tree = row.back() == "/T";
    if (!tree) {
      EXPECT_EQ(out.err, "ERROR: The process with PID " + row[0] + reason);
    }
    EXPECT_TRUE(out.err.starts_with("ERROR: The process with PID " + row[0]) && out.err.ends_with(reason)) << out.err;
  }
  for (const auto& member : bystander.members()) EXPECT_FALSE(has_ended(member.process.get())) << member.pid;
}

// kill_process_tree names the bare word "taskkill": the search must find ours,
// beside the test, before the system's (Wine's rejects /T and ends nothing).
TEST(TaskkillWin32, TheProgramSearchFindsOursBeforeTheSystems) {
  Tree tree(1);
  harness::kill_process_tree(tree.root());
  for (const auto& member : tree.members()) {
    EXPECT_TRUE(ends_within(member.process.get(), 30s)) << "member " << member.pid;
  }
}

}  // namespace
}  // namespace win32_test
