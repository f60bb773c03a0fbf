// The real kyr.exe under Windows (Wine in CI): brokers, brains in their job,
// the readiness file and the seed anchor's pipe, all real processes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/text.hpp"
#include "harness/daemon.hpp"
#include "harness/readiness.hpp"
#include "win32_support.hpp"

namespace win32_test {
namespace {

// Cuts the brain's line out of a status report, without its newline. The search starts at a
// newline, so a brain line that opened the report would not be found. In "a\nbrain: x\n" the
// newlines sit at 1 and 10, which gives 10 - 1 - 1 = 8 characters, "brain: x". With no such line
// the result is empty, and the caller's prefix check then fails.
std::string brain_line(const Output& status) {
  const std::size_t start = status.out.find("\nbrain: ");
  if (start == std::string::npos) return {};
  return status.out.substr(start + 1, status.out.find('\n', start + 1) - start - 1);
}

TEST(KyrWin32, ABrainKilledWithItsTreeIsReplacedWhileStatusKeepsAnswering) {
  Daemon daemon;
  const std::optional<Pid> first = daemon.wait_for_brain();
  ASSERT_TRUE(first) << "no brain within 30 s";
  EXPECT_NE(*first, daemon.broker().pid());
  // Opened before the kill: while this handle is held Windows does not give the pid to another
  // process, so the later wait is on the first brain itself.
  const UniqueHandle first_brain = open_process(*first);
  ASSERT_TRUE(first_brain && !has_ended(first_brain.get())) << "brain.ready names no live process";

  const Output before = daemon.status();
  EXPECT_TRUE(says_running(before)) << before.out << before.err;
  // rfind from position 0 can match only at the start, so this is a prefix test. The space after
  // the pid keeps 12 from matching 123.
  EXPECT_EQ(brain_line(before).rfind("brain: pid " + std::to_string(*first) + " ", 0), 0u) << before.out;

  const Output kill = run(program(L"taskkill.exe"), {"/PID", std::to_string(*first), "/F", "/T"});
  EXPECT_EQ(kill.exit_code, 0u) << kill.out << kill.err;
  const std::optional<Pid> second = daemon.wait_for_brain(*first);
  ASSERT_TRUE(second) << "no new brain within 30 s of the kill";
  EXPECT_TRUE(ends_within(first_brain.get(), 30s));
  const UniqueHandle second_brain = open_process(*second);
  EXPECT_TRUE(second_brain && !has_ended(second_brain.get()));

  const Output after = daemon.status();
  EXPECT_TRUE(says_running(after)) << after.out << after.err;
  // The newlines on both sides make this match a whole line, so a count of 10 or 11 would not pass
  // for 1.
  EXPECT_NE(after.out.find("\nrespawns: 1\n"), std::string::npos) << after.out;
  // The tree kill was aimed at the brain, below the broker: the same broker process must have
  // lived through it, not been started anew.
  EXPECT_EQ(daemon.broker().still_running().state, harness::RunState::not_exited);
}

TEST(KyrWin32, ABrokerEndedOutrightTakesItsBrainAlong) {
  Daemon daemon;
  const std::optional<Pid> brain = daemon.wait_for_brain();
  ASSERT_TRUE(brain);
  // The handle has to exist before the broker is ended. Afterwards the brain may already be gone,
  // and its bare pid could no longer be opened or could name another process.
  const UniqueHandle brain_process = open_process(*brain);
  ASSERT_TRUE(brain_process);

  ASSERT_TRUE(daemon.broker().terminate());  // TerminateProcess: nothing of the broker runs after it
  ASSERT_TRUE(daemon.broker().wait_for_exit());
  EXPECT_TRUE(ends_within(brain_process.get(), 30s)) << "brain " << *brain << " outlived its broker";
  const Output status = daemon.status();
  // Status 3 goes with a daemon that is not running. One that is there but gives no answer is told
  // apart by status 4, as the suspended broker below shows.
  EXPECT_EQ(status.exit_code, 3u) << status.out << status.err;
  EXPECT_EQ(status.out, "daemon: not running\n");
}

TEST(KyrWin32, AStoppedBrokerIsUnresponsiveAndAnswersAgainOnceResumed) {
  Daemon daemon;
  ASSERT_TRUE(daemon.wait_for_brain());
  ASSERT_TRUE(says_running(daemon.status()));
  // Both probes must run between this call and the one that resumes the broker. Their results are
  // only stored meanwhile and checked after the resume, so the broker runs again whatever they
  // hold.
  set_suspended(daemon.broker().pid(), true);
  // The first probe finds the waiting pipe instance and gets no reply; the
  // second finds every instance taken and waits for one in vain.
  const Output first = daemon.status();
  const Output second = daemon.status();
  set_suspended(daemon.broker().pid(), false);
  for (const Output& status : {first, second}) {
    EXPECT_EQ(status.exit_code, 4u) << status.out << status.err;
    EXPECT_EQ(status.out, "daemon: unresponsive\n");
  }
  const Output again = daemon.status();
  EXPECT_TRUE(says_running(again)) << again.out << again.err;
}

TEST(KyrWin32, ASecondBrokerOfTheSameHomeIsRefused) {
  Daemon daemon;
  const std::optional<Pid> brain = daemon.wait_for_brain();
  ASSERT_TRUE(brain);
  // The second broker gets the first one's home through KYR_HOME, as UTF-8 text. It is expected to
  // give up by itself, since run returns here only with its exit code.
  const Output second =
      run(program(L"kyr.exe"), {"daemon", "run"}, {{"KYR_HOME", common::narrow(daemon.home().native())}});
  EXPECT_EQ(second.exit_code, 1u);
  EXPECT_NE(second.err.find("a broker already runs in KYR_HOME"), std::string::npos) << second.err;
  // Compares two optionals: brain is known to hold a pid, so a readiness file that is missing or
  // names none fails here just as one with a different pid does.
  EXPECT_EQ(harness::read_ready_pid(daemon.home() / "brain.ready"), brain) << "the first broker's brain stays";
  EXPECT_TRUE(says_running(daemon.status()));
}

TEST(KyrWin32, AHomeWhosePathIsNotAsciiServesLikeAnyOther) {
  // The bytes are UTF-8 for a u with umlaut and a euro sign, with a space between the words. They
  // are written as escapes so that the source file's encoding plays no part; the m ends the second
  // escape because it is no hex digit.
  Daemon daemon("h\xC3\xBCme \xE2\x82\xAC");
  ASSERT_TRUE(daemon.wait_for_brain());
  const Output status = daemon.status();
  EXPECT_TRUE(says_running(status)) << status.out << status.err;
}

TEST(KyrWin32, HomesThatCannotServe) {
  auto home = harness::HomeDirectory::create();
  ASSERT_TRUE(home) << home.error().describe();
  const std::string existing = common::narrow(home->path().native());
  // The temporary stream is closed at the end of this statement, so the regular file is in place
  // before the rows name it as a home.
  std::ofstream(home->path() / "file") << "not a directory";
  struct Row {
    std::string command;
    std::string kyr_home;
    harness::ExitCode exit_code;
    std::string out;
    std::string err;  // a part of it
  };
  // An existing home without a broker is a normal answer, status 3 on stdout. A home that cannot
  // be used at all gives status 2, a reason on stderr and nothing on stdout.
  const Row rows[] = {
      {"status", existing, 3, "daemon: not running\n", ""},
      {"status", existing + "\\missing", 2, "", "does not exist"},
      {"run", existing + "\\missing", 2, "", "does not exist"},
      {"run", existing + "\\file", 2, "", "is not a directory"},
      {"status", "relative\\home", 2, "", "must be an absolute path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + " in " + row.kyr_home);
    const Output out = run(program(L"kyr.exe"), {"daemon", row.command}, {{"KYR_HOME", row.kyr_home}});
    EXPECT_EQ(out.exit_code, row.exit_code) << out.out << out.err;
    EXPECT_EQ(out.out, row.out);
    // An empty err is found at position 0 of any text, so the first row leaves stderr unchecked.
    EXPECT_NE(out.err.find(row.err), std::string::npos) << out.err;
  }
}

}  // namespace
}  // namespace win32_test
