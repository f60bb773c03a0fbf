// The real kyr.exe under Windows (Wine in CI): brokers, brains in their job,
// the readiness file and the seed anchor's pipe, all real processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "common/text.hpp"
#include "harness/daemon.hpp"
#include "harness/readiness/readiness.hpp"
#include "support/processes_win32.hpp"

namespace win32_test {
namespace {

std::string brain_line(const Output& status) {
  const std::size_t start = status.out.find("\nbrain: ");
  if (start == std::string::npos) return {};
  return status.out.substr(start + 1, status.out.find('\n', start + 1) - start - 1);
}

// The kyr.exe processes this test started.
std::vector<Pid> running_kyrs() {
  std::vector<Pid> pids;
  for (const Listed& child : children_of(GetCurrentProcessId())) {
    if (child.exe == L"kyr.exe") pids.push_back(child.pid);
  }
  return pids;
}

// The pid after "broker: pid " in a running daemon's status.
std::optional<Pid> broker_pid(const Output& status) {
  const std::string key = "\nbroker: pid ";
  const std::size_t at = status.out.find(key);
  if (at == std::string::npos) return std::nullopt;
  Pid pid = 0;
  const char* first = status.out.data() + at + key.size();
  if (std::from_chars(first, status.out.data() + status.out.size(), pid).ec != std::errc{}) return std::nullopt;
  return pid;
}

// A `kyr daemon run` (with KYR_LOG=1 unless asked otherwise) whose output is
// captured: it runs to its end on a thread of its own. Ended by its pid
// (learned from its status) if it still runs at the end; one that never
// answered is found among this test's children by its program, so that a
// failed test cannot hang here.
class LoggedBroker {
 public:
  explicit LoggedBroker(const std::filesystem::path& home, bool log = true)
      : home_(home), output_(std::async(std::launch::async, [home, log] {
          return run(program(L"kyr.exe"), {"daemon", "run"},
                     {{"KYR_HOME", common::path_to_utf8(home)}, {"KYR_LOG", log ? "1" : "0"}});
        })) {}
  ~LoggedBroker() {
    if (!output_.valid()) return;  // its output was taken: it has ended
    if (output_.wait_for(0s) != std::future_status::ready) {
      for (const Pid pid : pid_ ? std::vector<Pid>{*pid_} : running_kyrs()) {
        if (const UniqueHandle broker = open_process(pid)) TerminateProcess(broker.get(), 1);
      }
    }
    output_.wait();
  }
  LoggedBroker(const LoggedBroker&) = delete;
  LoggedBroker& operator=(const LoggedBroker&) = delete;

  // Waits until the broker answers its status; false after 30 s.
  bool wait_until_serving() {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (output_.wait_for(0s) == std::future_status::ready) return false;
      const Output status = status_of(home_);
      if (says_running(status)) {
        pid_ = broker_pid(status);
        return pid_.has_value();
      }
      Sleep(50);
    }
    return false;
  }
  std::optional<Pid> pid() const { return pid_; }
  // The broker's whole output once it has ended by itself; nullopt if it still runs after `timeout`.
  std::optional<Output> ended_within(std::chrono::milliseconds timeout) {
    // Polled: timed waits on a future returned early or never in this build under Wine.
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (output_.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
      Sleep(20);
    }
    return output_.get();
  }
  // Ends it as brain_split does (TerminateProcess) and gives its output.
  Output end() {
    if (const UniqueHandle broker = open_process(pid_.value_or(0))) TerminateProcess(broker.get(), 1);
    return output_.get();
  }

 private:
  std::filesystem::path home_;
  std::optional<Pid> pid_;
  std::future<Output> output_;
};

TEST(KyrWin32, ABrainKilledWithItsTreeIsReplacedWhileStatusKeepsAnswering) {
  Daemon daemon;
  const std::optional<Pid> first = daemon.wait_for_brain();
  ASSERT_TRUE(first) << "no brain within 30 s";
  EXPECT_NE(*first, daemon.broker().pid());
  const UniqueHandle first_brain = open_process(*first);
  ASSERT_TRUE(first_brain && !has_ended(first_brain.get())) << "brain.ready names no live process";

  const Output before = daemon.status();
  EXPECT_TRUE(says_running(before)) << before.out << before.err;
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
  EXPECT_NE(after.out.find("\nrespawns: 1\n"), std::string::npos) << after.out;
  EXPECT_EQ(daemon.broker().still_running().state, harness::RunState::not_exited);
}

TEST(KyrWin32, ABrokerEndedOutrightTakesItsBrainAlong) {
  Daemon daemon;
  const std::optional<Pid> brain = daemon.wait_for_brain();
  ASSERT_TRUE(brain);
  const UniqueHandle brain_process = open_process(*brain);
  ASSERT_TRUE(brain_process);

  ASSERT_TRUE(daemon.broker().terminate());  // TerminateProcess: nothing of the broker runs after it
  ASSERT_TRUE(daemon.broker().wait_for_exit());
  EXPECT_TRUE(ends_within(brain_process.get(), 30s)) << "brain " << *brain << " outlived its broker";
  const Output status = daemon.status();
  EXPECT_EQ(status.exit_code, 3u) << status.out << status.err;
  EXPECT_EQ(status.out, "daemon: not running\n");
}

TEST(KyrWin32, AStoppedBrokerIsUnresponsiveAndAnswersAgainOnceResumed) {
  Daemon daemon;
  ASSERT_TRUE(daemon.wait_for_brain());
  ASSERT_TRUE(says_running(daemon.status()));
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
  const Output second =
      run(program(L"kyr.exe"), {"daemon", "run"}, {{"KYR_HOME", common::path_to_utf8(daemon.home())}});
  EXPECT_EQ(second.exit_code, 1u);
  EXPECT_NE(second.err.find("a broker already runs in KYR_HOME"), std::string::npos) << second.err;
  EXPECT_EQ(harness::read_ready_pid(daemon.home() / "brain.ready"), brain) << "the first broker's brain stays";
  EXPECT_TRUE(says_running(daemon.status()));
}

TEST(KyrWin32, AHomeWhosePathIsNotAsciiServesLikeAnyOther) {
  Daemon daemon("h\xC3\xBCme \xE2\x82\xAC");
  ASSERT_TRUE(daemon.wait_for_brain());
  const Output status = daemon.status();
  EXPECT_TRUE(says_running(status)) << status.out << status.err;
}

// Left-overs and plants under the names kyr uses: stale entries are removed
// and the broker serves; what it cannot remove keeps it from publishing,
// which it says, and never as "up".
TEST(KyrWin32, NothingInTheHomeWedgesTheBroker) {
  struct Row {
    std::string name;
    std::function<void(const std::filesystem::path&)> setup;
    bool publishes = true;
  };
  const Row rows[] = {
      {"file brain.ready.tmp", [](auto& home) { std::ofstream(home / "brain.ready.tmp") << "stale"; }},
      {"directory brain.ready.tmp", [](auto& home) { std::filesystem::create_directory(home / "brain.ready.tmp"); }},
      {"directory brain.ready", [](auto& home) { std::filesystem::create_directory(home / "brain.ready"); }},
      {"full directory brain.ready.tmp",
       [](auto& home) {
         std::filesystem::create_directory(home / "brain.ready.tmp");
         std::ofstream(home / "brain.ready.tmp" / "inside") << "x";
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto home = harness::HomeDirectory::create();
    ASSERT_TRUE(home) << home.error().describe();
    row.setup(home->path());
    LoggedBroker broker(home->path());
    ASSERT_TRUE(broker.wait_until_serving());
    if (row.publishes) {
      EXPECT_TRUE(harness::wait_for_new_brain_pid(home->path() / "brain.ready", 0, 30s));
      EXPECT_NE(broker.end().err.find(" up (generation 1)"), std::string::npos);
    } else {
      Sleep(200);
      const Output output = broker.end();
      EXPECT_NE(output.err.find("runs but is not published"), std::string::npos) << output.err;
      EXPECT_EQ(output.err.find(" up (generation"), std::string::npos) << output.err;
    }
  }
}

// The home stays removable while the broker runs, and however it goes, the
// broker notices within about a second, ends its brain, says so in one line
// and exits 1, touching nothing that now has the home's name.
TEST(KyrWin32, ABrokerWhoseHomeGoesEndsWithItsBrain) {
  namespace fs = std::filesystem;
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> take_away;
  };
  const Row rows[] = {
      {"remove_all", [](auto& home) { fs::remove_all(home); }},
      {"moved away", [](auto& home) { fs::rename(home, fs::path(home).concat(L".moved")); }},
      {"removed and made anew",
       [](auto& home) {
         fs::remove_all(home);
         fs::create_directory(home);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto root = harness::HomeDirectory::create();
    ASSERT_TRUE(root) << root.error().describe();
    const fs::path home = root->path() / L"home";
    fs::create_directory(home);
    LoggedBroker broker(home, false);
    ASSERT_TRUE(broker.wait_until_serving());
    const std::optional<Pid> brain = harness::wait_for_new_brain_pid(home / "brain.ready", 0, 30s);
    ASSERT_TRUE(brain);
    const UniqueHandle brain_process = open_process(*brain);
    ASSERT_TRUE(brain_process);

    row.take_away(home);  // throws, failing the test, if the broker's files kept the home in place
    const std::optional<Output> output = broker.ended_within(5s);
    ASSERT_TRUE(output) << "the broker outlived its home";
    EXPECT_EQ(output->exit_code, 1u);
    EXPECT_TRUE(output->err.starts_with("kyr: KYR_HOME '" + common::path_to_utf8(home) + "' ")) << output->err;
    EXPECT_TRUE(output->err.ends_with(": stopping the brain and exiting\n")) << output->err;
    EXPECT_EQ(std::count(output->err.begin(), output->err.end(), '\n'), 1) << output->err;
    EXPECT_TRUE(ends_within(brain_process.get(), 5s)) << "brain " << *brain << " outlived its broker";
    if (fs::exists(home)) {
      EXPECT_TRUE(fs::is_empty(home)) << "the new directory was touched";
    }
  }
}

// A reader (a virus scanner, an indexer) that holds the readiness file open
// without sharing deletion keeps it from being replaced: the broker tries
// again, never waiting in its loop, and publishes the new brain once the
// file is let go, its pid not the killed one's.
TEST(KyrWin32, ABusyReadinessFileIsReplacedOnceLetGo) {
  auto home = harness::HomeDirectory::create();
  ASSERT_TRUE(home) << home.error().describe();
  const std::filesystem::path ready = home->path() / "brain.ready";
  LoggedBroker broker(home->path());
  ASSERT_TRUE(broker.wait_until_serving());
  const std::optional<Pid> first = harness::wait_for_new_brain_pid(ready, 0, 30s);
  ASSERT_TRUE(first);
  UniqueHandle reader(CreateFileW(ready.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(reader);
  const UniqueHandle first_brain = open_process(*first);
  ASSERT_TRUE(first_brain && TerminateProcess(first_brain.get(), 1));
  Sleep(1500);
  EXPECT_TRUE(says_running(status_of(home->path()))) << "the loop serves while the file is busy";
  EXPECT_EQ(harness::read_ready_pid(ready), first) << "nothing could replace the file meanwhile";
  reader.reset();
  const std::optional<Pid> second = harness::wait_for_new_brain_pid(ready, *first, 30s);
  ASSERT_TRUE(second) << "no new brain published once the file was let go";
  EXPECT_NE(*second, *first);
  const Output output = broker.end();
  EXPECT_NE(output.err.find("trying again"), std::string::npos) << output.err;
  EXPECT_NE(output.err.find(" up (generation 2)"), std::string::npos) << output.err;
  EXPECT_EQ(output.err.find("not published"), std::string::npos) << output.err;
}

// "\\?\C:\..." names the same home as "C:\...": one broker, reached either way.
TEST(KyrWin32, AHomeInTheUnparsedPathFormServesLikeAnyOther) {
  auto home = harness::HomeDirectory::create();
  ASSERT_TRUE(home) << home.error().describe();
  const std::filesystem::path unparsed = L"\\\\?\\" + home->path().native();
  LoggedBroker broker(unparsed);
  ASSERT_TRUE(broker.wait_until_serving()) << "no answer through " << common::path_to_utf8(unparsed);
  const Output plain = status_of(home->path());
  EXPECT_TRUE(says_running(plain)) << plain.out << plain.err;
  EXPECT_EQ(broker_pid(plain), broker.pid());
  EXPECT_TRUE(harness::wait_for_new_brain_pid(home->path() / "brain.ready", 0, 30s));
}

TEST(KyrWin32, HomesThatCannotServe) {
  auto home = harness::HomeDirectory::create();
  ASSERT_TRUE(home) << home.error().describe();
  const std::string existing = common::path_to_utf8(home->path());
  std::ofstream(home->path() / "file") << "not a directory";
  struct Row {
    std::string command;
    std::string kyr_home;
    harness::ExitCode exit_code;
    std::string out;
    std::string err;  // a part of it
  };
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
    EXPECT_NE(out.err.find(row.err), std::string::npos) << out.err;
  }
}

}  // namespace
}  // namespace win32_test
