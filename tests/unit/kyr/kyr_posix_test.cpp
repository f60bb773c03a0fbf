// The real kyr, as its users and brain_split drive it: brokers, brains,
// readiness files and status commands, all real processes.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/pidfd.hpp"
#include "common/unique_fd.hpp"
#include "support/child_posix.hpp"
#include "support/eventually.hpp"
#include "support/proc_posix.hpp"
#include "support/temp_dir.hpp"

namespace kyr_test {
namespace {

using namespace std::chrono_literals;

using common::UniqueFd;
using test_support::Child;
using test_support::EnvChange;
using test_support::eventually;
using test_support::is_gone;
using test_support::Output;
using test_support::parent_of;
using test_support::process_state;
using test_support::run;
using test_support::TempDir;

const std::string kyr_exe = KYR_EXE;
const std::string taskkill_exe = TASKKILL_EXE;

// --- a daemon of the test's own ----------------------------------------------------

// What brain.ready says.
struct Readiness {
  pid_t pid = 0;
  std::uint64_t generation = 0;
};

std::optional<Readiness> read_readiness(const std::filesystem::path& home) {
  // Tests plant FIFOs under this name: opened without waiting, and only a regular file is read.
  UniqueFd file(::open((home / "brain.ready").c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat info{};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("pid")) return std::nullopt;
  Readiness readiness;
  readiness.pid = json["pid"].get<pid_t>();
  if (json.contains("generation")) readiness.generation = json["generation"].get<std::uint64_t>();
  return readiness;
}

// An empty one when the process has gone already: nothing is left to clean up.
UniqueFd open_pidfd(pid_t pid) {
  auto pidfd = common::open_pidfd(pid);
  return pidfd ? std::move(*pidfd) : UniqueFd();
}

// What a test puts into a home before the broker starts.
using HomeSetup = std::function<void(const std::filesystem::path& home)>;

std::filesystem::path make_home(const TempDir& root, const std::string& name, const HomeSetup& setup) {
  std::filesystem::path home = root.path() / name;
  std::filesystem::create_directories(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  if (setup) setup(home);
  return home;
}

std::vector<EnvChange> with_home(std::vector<EnvChange> env, const std::filesystem::path& home) {
  env.emplace_back("KYR_HOME", home.string());
  return env;
}

// A `kyr daemon run` in a home of its own (mode 0700, whatever the umask),
// with its stderr (and its brains') in a log file. At the end the broker is
// killed and every brain it named is killed too, should the daemon have
// failed to take it along.
class Daemon {
 public:
  explicit Daemon(std::vector<EnvChange> env = {}, const std::string& home_name = "home",
                  const HomeSetup& setup = nullptr)
      : root_("kyr-test"),
        home_(make_home(root_, home_name, setup)),
        log_path_(root_.path() / "broker.log"),
        log_(::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
        broker_({kyr_exe, "daemon", "run"}, {.env = with_home(std::move(env), home_), .err = log_.get()}) {}

  ~Daemon() {
    if (auto last = read_readiness(home_)) brains_.push_back(open_pidfd(last->pid));
    broker_.signal(SIGKILL);
    broker_.wait();
    for (const UniqueFd& brain : brains_) {
      if (brain) (void)common::signal_pidfd(brain, SIGKILL);
    }
  }

  const std::filesystem::path& home() const { return home_; }
  Child& broker() { return broker_; }

  std::string log() const {
    std::ifstream file(log_path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Waits until brain.ready names a brain other than `old`; fails the test after 30 s.
  Readiness wait_for_brain(pid_t old = 0) {
    std::optional<Readiness> found;
    bool named = eventually([&] {
      found = read_readiness(home_);
      return found && found->pid != old;
    });
    if (!named) {
      ADD_FAILURE() << "no brain other than " << old << " named in " << home_ << " within 30 s";
      return Readiness{};
    }
    brains_.push_back(open_pidfd(found->pid));
    return *found;
  }

  // `kyr daemon status` for this home.
  Output status() const { return run({kyr_exe, "daemon", "status"}, {.env = {{"KYR_HOME", home_.string()}}}); }

 private:
  TempDir root_;
  std::filesystem::path home_;
  std::filesystem::path log_path_;
  UniqueFd log_;
  Child broker_;
  std::vector<UniqueFd> brains_;  // pidfds of every brain seen, for the final clean-up
};

// --- the daemon ------------------------------------------------------------------------

bool says_running(const Output& status) {
  return status.status == 0 && status.out.starts_with("daemon: running\n");
}

std::string brain_line(const Output& status) {
  std::size_t start = status.out.find("\nbrain: ");
  if (start == std::string::npos) return {};
  return status.out.substr(start + 1, status.out.find('\n', start + 1) - start - 1);
}

TEST(KyrDaemon, ReadinessFileNamesALiveBrainThatIsNotTheBroker) {
  Daemon daemon;
  Readiness ready = daemon.wait_for_brain();
  EXPECT_NE(ready.pid, daemon.broker().pid());
  EXPECT_EQ(ready.generation, 1u);
  EXPECT_FALSE(is_gone(ready.pid));
  EXPECT_EQ(parent_of(ready.pid), daemon.broker().pid()) << "the broker supervises the brain directly";

  Output status = daemon.status();
  EXPECT_TRUE(says_running(status)) << status.out << status.err;
  EXPECT_EQ(brain_line(status).rfind("brain: pid " + std::to_string(ready.pid) + " ", 0), 0u) << status.out;
  EXPECT_EQ(daemon.log(), "") << "quiet unless KYR_LOG asks";
}

TEST(KyrDaemon, StatusKeepsAnsweringWhileTheBrainIsKilledAndReplaced) {
  Daemon daemon;
  const Readiness first = daemon.wait_for_brain();
  ASSERT_TRUE(says_running(daemon.status()));
  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  int probes = 0;
  bool always_running = true;
  const bool replaced = eventually([&] {
    std::optional<Readiness> now = read_readiness(daemon.home());
    if (now && now->pid != first.pid) return true;
    Output status = daemon.status();
    ++probes;
    EXPECT_TRUE(says_running(status)) << "probe " << probes << ":\n" << status.out << status.err;
    always_running = always_running && says_running(status);
    return !always_running;
  }, 30s, 0ms);
  ASSERT_TRUE(always_running);
  ASSERT_TRUE(replaced) << "no new brain after " << probes << " probes";
  Output after = daemon.status();
  EXPECT_TRUE(says_running(after)) << after.out;
  EXPECT_NE(after.out.find("\nrespawns: 1\n"), std::string::npos) << after.out;
}

TEST(KyrDaemon, EveryWayOfKillingTheBrainBringsANewOne) {
  struct Way {
    std::string name;
    std::function<void(pid_t)> kill;
  };
  const Way ways[] = {
      {"SIGKILL", [](pid_t pid) { ::kill(pid, SIGKILL); }},
      {"SIGTERM", [](pid_t pid) { ::kill(pid, SIGTERM); }},
      {"taskkill /F /T",
       [](pid_t pid) {
         Output out = run({taskkill_exe, "/PID", std::to_string(pid), "/F", "/T"});
         EXPECT_EQ(out.status, 0) << out.out << out.err;
       }},
      {"taskkill",
       [](pid_t pid) {
         Output out = run({taskkill_exe, "/PID", std::to_string(pid)});
         EXPECT_EQ(out.status, 0) << out.out << out.err;
       }},
  };
  Daemon daemon;
  Readiness old = daemon.wait_for_brain();
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    way.kill(old.pid);
    Readiness fresh = daemon.wait_for_brain(old.pid);
    EXPECT_EQ(fresh.generation, old.generation + 1);
    // The killed brain may linger as a zombie for a moment, never as a running process.
    EXPECT_TRUE(eventually([&] { return is_gone(old.pid); }));
    EXPECT_FALSE(is_gone(fresh.pid));
    old = fresh;
  }
  EXPECT_EQ(daemon.broker().wait_for(0ms), std::nullopt) << "the broker survived every kill";
}

TEST(KyrDaemon, TwoKillsWithinASecondAreBothRestartedAtOnce) {
  Daemon daemon(std::vector<EnvChange>{{"KYR_LOG", "1"}});
  Readiness first = daemon.wait_for_brain();
  ::kill(first.pid, SIGKILL);
  Readiness second = daemon.wait_for_brain(first.pid);
  ::kill(second.pid, SIGKILL);
  Readiness third = daemon.wait_for_brain(second.pid);
  EXPECT_EQ(third.generation, 3u);
  const std::string log = daemon.log();
  EXPECT_EQ(log.find("backing off"), std::string::npos) << log;
  // One line per event: start, brains up, deaths with how, respawns.
  for (const std::string& line : std::vector<std::string>{
           "kyr: broker pid " + std::to_string(daemon.broker().pid()) + " started in " + daemon.home().string() + "\n",
        "kyr: brain pid " + std::to_string(first.pid) + " up (generation 1)\n",
        "kyr: brain pid " + std::to_string(first.pid) + " died: killed by SIGKILL after ",
        "kyr: respawning the brain at once\n",
        "kyr: brain pid " + std::to_string(third.pid) + " up (generation 3)\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << log;
  }
}

TEST(KyrDaemon, ReadersNeverSeeAPartOfTheReadinessFile) {
  Daemon daemon;
  Readiness ready = daemon.wait_for_brain();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, partial{0};
  std::thread reader([&] {
    while (!done) {
      std::ifstream file(daemon.home() / "brain.ready");
      if (!file) continue;
      std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      ++reads;
      if (!nlohmann::json::accept(text)) ++partial;
    }
  });
  for (int kill = 0; kill < 20; ++kill) {
    ::kill(ready.pid, SIGKILL);
    ready = daemon.wait_for_brain(ready.pid);
    std::this_thread::sleep_for(260ms);  // slower than the throttle's refill: every kill is restarted at once
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(partial.load(), 0) << "of " << reads.load() << " reads";
}

TEST(KyrDaemon, ABrainThatDiesAtOnceIsThrottledWhileStatusStaysResponsive) {
  Daemon daemon;
  daemon.wait_for_brain();  // the anchor is up from here on
  std::set<pid_t> brains;
  std::atomic<bool> done{false};
  // Each brain dies as soon as it exists, before it could say it is up: as
  // fast as a brain that crashes at its start, however slowly the build's
  // executables start, and however slow the status probes are.
  // The broker has one thread: its children are all listed under it, and
  // reading that one list is quick enough to keep up on a loaded machine.
  const std::string children = "/proc/" + std::to_string(daemon.broker().pid()) + "/task/" +
                               std::to_string(daemon.broker().pid()) + "/children";
  std::thread killer([&] {
    while (!done) {
      std::ifstream list(children);
      for (pid_t brain; list >> brain;) {
        brains.insert(brain);
        ::kill(brain, SIGKILL);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  // While no brain runs, the last dead one is held unreaped: its pid cannot
  // be handed to the next brain.
  auto holds_a_dead_brain = [&] {
    std::ifstream list(children);
    for (pid_t child; list >> child;) {
      if (process_state(child) == 'Z') return true;
    }
    return false;
  };
  bool saw_back_off = false, saw_held = false;
  int probes = 0;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    Output status = daemon.status();
    EXPECT_TRUE(says_running(status)) << status.out << status.err;
    if (brain_line(status).starts_with("brain: backing off (next start in ")) {
      saw_back_off = true;
      saw_held = saw_held || holds_a_dead_brain();
    }
    ++probes;
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  killer.join();
  EXPECT_GT(brains.size(), 5u) << "the first deaths are restarted at once";
  EXPECT_LT(brains.size(), 50u);
  EXPECT_TRUE(saw_back_off) << "no status of " << probes << " showed the back-off";
  EXPECT_TRUE(saw_held) << "no dead brain was held during a back-off";
}

TEST(KyrDaemon, StoppedBrokerIsReportedUnresponsiveWithinItsDeadline) {
  Daemon daemon;
  daemon.wait_for_brain();
  daemon.broker().signal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return process_state(daemon.broker().pid()) == 'T'; }));
  const auto start = std::chrono::steady_clock::now();
  Output status = daemon.status();
  const auto took = std::chrono::steady_clock::now() - start;
  daemon.broker().signal(SIGCONT);
  EXPECT_EQ(status.status, 4) << status.out << status.err;
  EXPECT_EQ(status.out, "daemon: unresponsive\n");
  EXPECT_LT(took, 10s) << "its own deadline is about a second";
  Output again = daemon.status();
  EXPECT_TRUE(says_running(again)) << again.out << again.err;
}

TEST(KyrDaemon, KilledBrokerTakesItsBrainAlong) {
  Daemon daemon;
  Readiness ready = daemon.wait_for_brain();
  daemon.broker().signal(SIGKILL);
  daemon.broker().wait();
  EXPECT_TRUE(eventually([&] { return is_gone(ready.pid); })) << "brain " << ready.pid << " outlived its broker";
  Output status = daemon.status();
  EXPECT_EQ(status.status, 3) << status.out << status.err;
  EXPECT_EQ(status.out, "daemon: not running\n");
}

TEST(KyrDaemon, StopRequestStopsTheBrainAndCleansTheHome) {
  for (int stop : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stop);
    Daemon daemon;
    Readiness ready = daemon.wait_for_brain();
    daemon.broker().signal(stop);
    EXPECT_EQ(daemon.broker().wait_for(30s), 0);
    EXPECT_TRUE(is_gone(ready.pid));
    EXPECT_TRUE(std::filesystem::is_empty(daemon.home()));
    EXPECT_EQ(daemon.status().out, "daemon: not running\n");
  }
}

TEST(KyrDaemon, TwoInstancesSideBySideDoNotNoticeEachOther) {
  Daemon one;
  Daemon two;
  Readiness one_brain = one.wait_for_brain();
  Readiness two_brain = two.wait_for_brain();
  ::kill(one_brain.pid, SIGKILL);
  one.wait_for_brain(one_brain.pid);
  EXPECT_EQ(read_readiness(two.home())->pid, two_brain.pid);
  Output status = two.status();
  EXPECT_NE(status.out.find("broker: pid " + std::to_string(two.broker().pid()) + "\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("\nrespawns: 0\n"), std::string::npos) << status.out;
}

TEST(KyrDaemon, AHomeLongerThanASocketPathWorks) {
  const std::string deep = std::string(120, 'a') + "/" + std::string(120, 'b');
  Daemon daemon({}, deep);
  ASSERT_GT(daemon.home().string().size(), 240u);
  Readiness ready = daemon.wait_for_brain();
  Output status = daemon.status();
  EXPECT_TRUE(says_running(status)) << status.out << status.err;
  EXPECT_NE(status.out.find("brain: pid " + std::to_string(ready.pid)), std::string::npos);
}

TEST(KyrDaemon, ASecondBrokerForTheSameHomeIsRefused) {
  Daemon daemon;
  Readiness ready = daemon.wait_for_brain();
  Output second = run({kyr_exe, "daemon", "run"}, {.env = {{"KYR_HOME", daemon.home().string()}}});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("a broker already runs"), std::string::npos) << second.err;
  EXPECT_EQ(read_readiness(daemon.home())->pid, ready.pid);
  EXPECT_TRUE(says_running(daemon.status()));
}

TEST(KyrDaemon, StatusNeitherReadsNorWaitsForStdin) {
  Daemon daemon;
  daemon.wait_for_brain();
  int never_closed[2];
  ASSERT_EQ(::pipe2(never_closed, O_CLOEXEC), 0);
  common::UniqueFd read_end(never_closed[0]), write_end(never_closed[1]);
  Output status = run({kyr_exe, "daemon", "status"}, {.env = {{"KYR_HOME", daemon.home().string()}}, .in = read_end.get()});
  EXPECT_TRUE(says_running(status)) << status.out << status.err;
}

// --- what lies in the home ------------------------------------------------------------

void make_fifo(const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// `kyr daemon status` ends within its deadline whatever the home holds; 10 s
// is far beyond it, and far below forever.
Output bounded_status(const std::filesystem::path& home) {
  const auto start = std::chrono::steady_clock::now();
  Output status = run({kyr_exe, "daemon", "status"}, {.env = {{"KYR_HOME", home.string()}}}, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  return status;
}

struct HostileHome {
  std::string name;
  HomeSetup setup;
  bool publishes = true;  // false: the broker runs, but cannot publish its brain
};

// Left-overs and plants under every name kyr uses: stale entries are removed
// and the broker serves; what it cannot remove keeps it from publishing,
// which it says; nothing blocks it, the status command or its stop.
TEST(KyrHome, NothingInTheHomeWedgesTheBrokerOrTheStatus) {
  TempDir scratch;
  const std::filesystem::path bystander = scratch.path() / "bystander";
  std::ofstream(bystander) << "not kyr's";
  const HostileHome homes[] = {
      {"FIFO anchor", [](auto& home) { make_fifo(home / "anchor"); }},
      {"FIFO anchor.tmp", [](auto& home) { make_fifo(home / "anchor.tmp"); }},
      {"FIFO brain.ready", [](auto& home) { make_fifo(home / "brain.ready"); }},
      {"FIFO brain.ready.tmp", [](auto& home) { make_fifo(home / "brain.ready.tmp"); }},
      {"directory brain.ready.tmp", [](auto& home) { std::filesystem::create_directory(home / "brain.ready.tmp"); }},
      {"directory anchor.tmp", [](auto& home) { std::filesystem::create_directory(home / "anchor.tmp"); }},
      {"directory anchor", [](auto& home) { std::filesystem::create_directory(home / "anchor"); }},
      {"directory brain.ready", [](auto& home) { std::filesystem::create_directory(home / "brain.ready"); }},
      {"symlink brain.ready.tmp",
       [&](auto& home) { std::filesystem::create_symlink(bystander, home / "brain.ready.tmp"); }},
      {"symlink anchor", [&](auto& home) { std::filesystem::create_symlink(bystander, home / "anchor"); }},
      {"full directory brain.ready.tmp",
       [](auto& home) {
         std::filesystem::create_directory(home / "brain.ready.tmp");
         std::ofstream(home / "brain.ready.tmp" / "inside") << "x";
       },
       false},
  };
  for (const HostileHome& hostile : homes) {
    SCOPED_TRACE(hostile.name);
    Daemon daemon({{"KYR_LOG", "1"}}, "home", [&](auto& home) {
      hostile.setup(home);
      Output before = bounded_status(home);
      EXPECT_NE(before.status, 0) << before.out << before.err;
    });
    if (hostile.publishes) {
      Readiness ready = daemon.wait_for_brain();
      EXPECT_TRUE(says_running(bounded_status(daemon.home())));
      EXPECT_FALSE(is_gone(ready.pid));
    } else {
      EXPECT_TRUE(eventually([&] { return daemon.log().find("runs but is not published") != std::string::npos; }))
          << daemon.log();
      EXPECT_TRUE(says_running(bounded_status(daemon.home())));
      EXPECT_EQ(daemon.log().find(" up (generation"), std::string::npos) << daemon.log();
    }
    daemon.broker().signal(SIGTERM);
    EXPECT_EQ(daemon.broker().wait_for(10s), 0) << daemon.log();
  }
  std::ifstream kept(bystander);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not kyr's") << "a link was followed";
}

// A directory with something in it is not kyr's to empty. Under a name the
// broker clears as it starts, it makes the broker refuse the home, in one line
// and with exit 1, before any brain runs; the directory stays as it was.
TEST(KyrHome, AFullDirectoryUnderANameClearedAtTheStartRefusesTheHome) {
  for (const std::string name : {"brain.ready", "anchor", "anchor.tmp"}) {
    SCOPED_TRACE(name);
    TempDir scratch;
    const std::filesystem::path home = scratch.path() / "home";
    std::filesystem::create_directory(home);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    std::filesystem::create_directory(home / name);
    std::ofstream(home / name / "inside") << "not kyr's";
    Output refused = run({kyr_exe, "daemon", "run"}, {.env = {{"KYR_HOME", home.string()}, {"KYR_LOG", "1"}}}, 10s);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "kyr: remove " + name + ": Directory not empty (os error 39)\n");
    std::ifstream kept(home / name / "inside");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not kyr's");
    EXPECT_FALSE(std::filesystem::is_regular_file(home / "brain.ready")) << "a brain was published";
  }
}

// As ssh does with keys that others can write: a home that someone else
// controls is refused before anything in it is read or written.
TEST(KyrHome, AHomeOthersControlIsRefused) {
  struct Row {
    std::string name;
    std::function<void(const std::filesystem::path&)> loosen;
    std::string err;
  };
  const Row rows[] = {
      {"mode 0777", [](auto& home) { ::chmod(home.c_str(), 0777); }, "is writable by group or others (mode 0777)"},
      {"mode 1777", [](auto& home) { ::chmod(home.c_str(), 01777); }, "is writable by group or others (mode 1777)"},
      {"mode 0770", [](auto& home) { ::chmod(home.c_str(), 0770); }, "is writable by group or others (mode 0770)"},
      {"owned by nobody", [](auto& home) { ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0); },
       "belongs to uid 65534, not to uid " + std::to_string(::geteuid())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir scratch;
    const std::filesystem::path home = scratch.path() / "home";
    std::filesystem::create_directory(home);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    row.loosen(home);
    Output refused = run({kyr_exe, "daemon", "run"}, {.env = {{"KYR_HOME", home.string()}}}, 10s);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err.rfind("kyr: KYR_HOME '" + home.string() + "' ", 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find(row.err), std::string::npos) << refused.err;
    EXPECT_TRUE(std::filesystem::is_empty(home));
    // The status command only reads, and trusts only a broker of its own user: it still answers.
    EXPECT_EQ(bounded_status(home).out, "daemon: not running\n");
  }
}

// --- a home that goes -------------------------------------------------------------------

// However the home goes, the broker notices within about a second, stops its
// brain, says so in one line (with or without KYR_LOG) and exits 1, touching
// nothing that now has the home's name.
TEST(KyrHome, ABrokerWhoseHomeGoesEndsWithItsBrain) {
  namespace fs = std::filesystem;
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> take_away;
  };
  const Row rows[] = {
      {"rm -rf", [](auto& home) { fs::remove_all(home); }},
      {"moved away", [](auto& home) { fs::rename(home, fs::path(home).concat(".moved")); }},
      {"removed and made anew",
       [](auto& home) {
         fs::remove_all(home);
         fs::create_directory(home);
       }},
      {"moved away and made anew",
       [](auto& home) {
         fs::rename(home, fs::path(home).concat(".moved"));
         fs::create_directory(home);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Daemon daemon;
    Readiness ready = daemon.wait_for_brain();
    row.take_away(daemon.home());
    EXPECT_EQ(daemon.broker().wait_for(5s), 1) << daemon.log();
    EXPECT_TRUE(eventually([&] { return is_gone(ready.pid); }, 5s)) << "brain " << ready.pid << " outlived its broker";
    const std::string log = daemon.log();
    const std::string start = "kyr: KYR_HOME '" + daemon.home().string() + "' ";
    EXPECT_EQ(log.rfind(start, 0), 0u) << log;
    EXPECT_TRUE(log.ends_with(": stopping the brain and exiting\n")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    if (fs::exists(daemon.home())) {
      EXPECT_TRUE(fs::is_empty(daemon.home())) << "the new directory was touched";
    }
  }
}

TEST(KyrCommandLine, BadInputsAreRefusedWithAOneLineReason) {
  TempDir scratch;
  const std::string missing = (scratch.path() / "missing").string();
  const std::string file = (scratch.path() / "file").string();
  std::ofstream(file) << "x";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> home;
    int status;
    std::string err;  // a part of stderr
    std::string out = "";
  };
  const Case cases[] = {
      {{}, scratch.path().string(), 2, "kyr: missing command\nusage: kyr daemon run"},
      {{"daemon"}, scratch.path().string(), 2, "usage:"},
      {{"daemon", "start"}, scratch.path().string(), 2, "kyr: unknown daemon command 'start'\nusage:"},
      {{"daemon", "run", "now"}, scratch.path().string(), 2, "kyr: unexpected argument 'now'\nusage:"},
      {{"status"}, scratch.path().string(), 2, "kyr: unknown command 'status'\nusage:"},
      {{"__brain"}, scratch.path().string(), 2, "usage:"},
      {{"daemon", "run"}, std::nullopt, 2, "kyr: KYR_HOME is not set\n"},
      {{"daemon", "run"}, "", 2, "kyr: KYR_HOME is empty\n"},
      {{"daemon", "run"}, "relative/home", 2, "kyr: KYR_HOME must be an absolute path, not 'relative/home'\n"},
      {{"daemon", "run"}, missing, 2, "kyr: KYR_HOME '" + missing + "' does not exist\n"},
      {{"daemon", "run"}, file, 2, "kyr: KYR_HOME '" + file + "' is not a directory\n"},
      {{"daemon", "status"}, std::nullopt, 2, "kyr: KYR_HOME is not set\n"},
      {{"daemon", "status"}, missing, 2, "kyr: KYR_HOME '" + missing + "' does not exist\n"},
      {{"daemon", "status"}, scratch.path().string(), 3, "", "daemon: not running\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kyr_exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown + "KYR_HOME=" + c.home.value_or("(unset)"));
    Output out = run(argv, {.env = {{"KYR_HOME", c.home}, {"KYR_LOG", std::nullopt}}});
    EXPECT_EQ(out.status, c.status);
    EXPECT_NE(out.err.find(c.err), std::string::npos) << out.err;
    EXPECT_EQ(out.out, c.out);
  }
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "anchor"));
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "brain.ready"));
}

}  // namespace
}  // namespace kyr_test
