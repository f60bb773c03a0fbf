// The real kyr on a failing machine: strace's fault injector fails one call
// of `kyr daemon status` or `kyr daemon run` (an occurrence of it, or every
// call on one path), and each row judges the ending: the exit status, what
// reached stdout and the line on stderr. An interrupted call is made again
// and changes nothing; a failure of kyr's own calls is named as such and
// never passes for a wrong KYR_HOME, an old kernel or a broker that does not
// answer; a broker that cannot answer a request says why.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/child_posix.hpp"
#include "support/eventually.hpp"
#include "support/proc_posix.hpp"
#include "support/temp_dir.hpp"

namespace kyr_faults_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using common::UniqueFd;
using test_support::Child;
using test_support::EnvChange;
using test_support::eventually;
using test_support::live_children_of;
using test_support::Output;
using test_support::run;
using test_support::TempDir;

const std::string kyr_exe = KYR_EXE;
const std::string strace_exe = "/usr/bin/strace";

// Why strace cannot be used here, if it cannot: missing, or no ptrace in this container.
std::optional<std::string> why_no_strace() {
  if (!fs::exists(strace_exe)) return strace_exe + " is missing (apt-get install strace)";
  Output probe = run({strace_exe, "-qq", "-o", "/dev/null", "/bin/true"});
  if (probe.status != 0) return "strace cannot trace here: " + probe.err;
  return std::nullopt;
}

#define SKIP_WITHOUT_STRACE()                           \
  if (std::optional<std::string> why = why_no_strace()) \
  GTEST_SKIP() << *why

// One injection: `error` for the calls named (strace's syscall set), at the
// occurrences `when` counts per process, only on `path` when it is given.
struct Fault {
  std::string calls;
  std::string error;
  std::string when = "1";
  // "{home}" and "{anchor}" stand for the home and its anchor file; a call
  // relative to a directory descriptor matches by the name it gives ("anchor").
  std::string path = "";
};

std::string fill(std::string text, const fs::path& home) {
  for (const auto& [token, value] : {std::pair<std::string, std::string>{"{home}", home.string()},
                                     std::pair<std::string, std::string>{"{anchor}", (home / "anchor").string()}}) {
    for (std::size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), value);
  }
  return text;
}

// `command` under strace, which logs to `trace`: a row whose fault was never
// injected proves nothing, and the log says whether it was.
std::vector<std::string> under(const Fault& fault, const fs::path& home, const fs::path& trace,
                               const std::vector<std::string>& command) {
  std::vector<std::string> argv{strace_exe, "-f", "-qq", "-o", trace.string()};
  if (!fault.path.empty()) {
    argv.push_back("-P");
    argv.push_back(fill(fault.path, home));
  }
  argv.push_back("-e");
  argv.push_back("inject=" + fault.calls + ":error=" + fault.error + ":when=" + fault.when);
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::vector<EnvChange> env_for(const fs::path& home) {
  // LeakSanitizer cannot work under ptrace and would fail every run of a sanitized build.
  return {{"KYR_HOME", home.string()}, {"KYR_LOG", std::nullopt}, {"ASAN_OPTIONS", "detect_leaks=0"}};
}

fs::path make_home(const TempDir& root) {
  fs::path home = root.path() / "home";
  fs::create_directory(home);
  fs::permissions(home, fs::perms::owner_all);
  return home;
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool was_injected(const fs::path& trace) { return read_text(trace).find("(INJECTED)") != std::string::npos; }

bool says_running(const Output& status) { return status.status == 0 && status.out.starts_with("daemon: running\n"); }

Output status_of(const fs::path& home) { return run({kyr_exe, "daemon", "status"}, {.env = env_for(home)}); }

// A `kyr daemon run`, under strace when a fault is given, with its stderr in
// a log file. At the end the broker (strace's child) is killed, which takes
// its brain along, and then strace.
class Broker {
 public:
  explicit Broker(const std::optional<Fault>& fault)
      : root_("kyr-faults"),
        home_(make_home(root_)),
        log_path_(root_.path() / "broker.log"),
        log_(::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
        trace_(root_.path() / "strace.log"),
        process_(fault ? under(*fault, home_, trace_, {kyr_exe, "daemon", "run"})
                       : std::vector<std::string>{kyr_exe, "daemon", "run"},
                 {.env = env_for(home_), .err = log_.get()}) {}

  ~Broker() {
    for (pid_t broker : live_children_of(process_.pid())) ::kill(broker, SIGKILL);
    process_.signal(SIGKILL);
    process_.wait();
  }

  const fs::path& home() const { return home_; }
  Child& process() { return process_; }
  std::string log() const { return read_text(log_path_); }
  bool injected() const { return was_injected(trace_); }
  bool brain_named() const { return fs::is_regular_file(home_ / "brain.ready"); }
  // The broker itself: strace's child when it runs under strace.
  std::optional<pid_t> broker_pid() {
    std::vector<pid_t> children = live_children_of(process_.pid());
    if (children.empty()) return std::nullopt;
    return children.front();
  }

 private:
  TempDir root_;
  fs::path home_;
  fs::path log_path_;
  UniqueFd log_;
  fs::path trace_;
  Child process_;
};

struct StatusRow {
  std::string name;
  Fault fault;
  int status;
  std::string out;  // what stdout starts with; "" for nothing at all
  std::string err;  // all of stderr
};

TEST(KyrFaults, TheStatusCommandRetriesWhatIsInterruptedAndNamesItsOwnFailures) {
  SKIP_WITHOUT_STRACE();
  const std::string running = "daemon: running\n";
  const StatusRow rows[] = {
      {"interrupted open of the home", {"openat", "EINTR", "1", "{home}"}, 0, running, ""},
      {"no descriptor left for the home", {"openat", "EMFILE", "1", "{home}"}, 1, "",
       "kyr: open KYR_HOME '{home}': Too many open files (os error 24)\n"},
      {"none left in the system", {"openat", "ENFILE", "1", "{home}"}, 1, "",
       "kyr: open KYR_HOME '{home}': Too many open files in system (os error 23)\n"},
      {"an I/O error opening the home", {"openat", "EIO", "1", "{home}"}, 1, "",
       "kyr: open KYR_HOME '{home}': Input/output error (os error 5)\n"},
      {"a home refused", {"openat", "EACCES", "1", "{home}"}, 2, "", "kyr: KYR_HOME '{home}': Permission denied\n"},
      {"interrupted open of the anchor file", {"openat", "EINTR", "1", "anchor"}, 0, running, ""},
      {"interrupted read of the anchor file", {"read", "EINTR", "1", "{anchor}"}, 0, running, ""},
      {"no descriptor left for the anchor file", {"openat", "EMFILE", "1", "anchor"}, 1, "",
       "kyr: open anchor: Too many open files (os error 24)\n"},
      {"no descriptor left for the socket", {"socket", "EMFILE"}, 1, "",
       "kyr: socket: Too many open files (os error 24)\n"},
      {"interrupted connect", {"connect", "EINTR"}, 0, running, ""},
      {"failed SO_PEERCRED", {"getsockopt", "ENOBUFS"}, 1, "",
       "kyr: SO_PEERCRED: No buffer space available (os error 105)\n"},
      {"interrupted poll", {"poll", "EINTR", "1..3"}, 0, running, ""},
      {"failed poll, which is no timeout", {"poll", "ENOMEM"}, 1, "",
       "kyr: poll the status channel: Cannot allocate memory (os error 12)\n"},
      {"interrupted write of the answer", {"write", "EINTR"}, 0, running, ""},
      {"failed write of the answer", {"write", "EIO"}, 1, "",
       "kyr: write to stdout: Input/output error (os error 5)\n"},
  };
  Broker broker(std::nullopt);
  ASSERT_TRUE(eventually([&] { return broker.brain_named(); })) << broker.log();
  TempDir traces("kyr-faults");
  const fs::path trace = traces.path() / "strace.log";
  for (const StatusRow& row : rows) {
    SCOPED_TRACE(row.name);
    Output status =
        run(under(row.fault, broker.home(), trace, {kyr_exe, "daemon", "status"}), {.env = env_for(broker.home())});
    EXPECT_TRUE(was_injected(trace)) << "the fault never came";
    EXPECT_EQ(status.status, row.status) << status.out << status.err;
    if (row.out.empty()) {
      EXPECT_EQ(status.out, "");
    } else {
      EXPECT_TRUE(status.out.starts_with(row.out)) << status.out;
    }
    EXPECT_EQ(status.err, fill(row.err, broker.home()));
  }
  EXPECT_TRUE(says_running(status_of(broker.home())));
  EXPECT_EQ(broker.log(), "");
}

// A broker that cannot use what it was given ends at once, with the call
// and the error when the system failed, and exit 2 only when the home is
// really missing, wrong or refused.
TEST(KyrFaults, ABrokerBlamesTheHomeOnlyForWhatTheHomeDid) {
  SKIP_WITHOUT_STRACE();
  struct Row {
    std::string name;
    Fault fault;
    int status;
    std::string err;  // all of stderr, or with `part` a part of it
    bool part = false;
  };
  const Row rows[] = {
      {"no descriptor left for the home", {"openat", "EMFILE", "1", "{home}"}, 1,
       "kyr: open KYR_HOME '{home}': Too many open files (os error 24)\n"},
      {"an I/O error opening the home", {"openat", "EIO", "1", "{home}"}, 1,
       "kyr: open KYR_HOME '{home}': Input/output error (os error 5)\n"},
      {"no space", {"openat", "ENOSPC", "1", "{home}"}, 1,
       "kyr: open KYR_HOME '{home}': No space left on device (os error 28)\n"},
      {"a home refused", {"openat", "EACCES", "1", "{home}"}, 2, "kyr: KYR_HOME '{home}': Permission denied\n"},
      {"a home in a link loop", {"openat", "ELOOP", "1", "{home}"}, 2,
       "kyr: KYR_HOME '{home}': Too many levels of symbolic links\n"},
      {"a home on a read-only file system", {"faccessat,faccessat2", "EROFS", "1", "{home}"}, 2,
       "kyr: KYR_HOME '{home}' is not writable: Read-only file system\n"},
      {"an I/O error checking the home", {"faccessat,faccessat2", "EIO", "1", "{home}"}, 1,
       "kyr: faccessat KYR_HOME '{home}': Input/output error (os error 5)\n"},
      {"pidfd_open out of descriptors is no old kernel", {"pidfd_open", "EMFILE"}, 1,
       "kyr: cannot tell whether this system has pidfds: pidfd_open ", true},
      {"pidfd_open out of memory is no old kernel", {"pidfd_open", "ENOMEM"}, 1,
       ": Cannot allocate memory (os error 12)\n", true},
      {"a kernel without pidfds", {"pidfd_open", "ENOSYS"}, 1, "kyr: Linux 5.4 or later is needed", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Broker broker(row.fault);
    EXPECT_EQ(broker.process().wait_for(30s), row.status) << broker.log();
    EXPECT_TRUE(broker.injected()) << "the fault never came";
    const std::string err = broker.log();
    if (row.part) {
      EXPECT_NE(err.find(fill(row.err, broker.home())), std::string::npos) << err;
      if (row.fault.error != "ENOSYS") {
        EXPECT_EQ(err.find("Linux 5.4"), std::string::npos) << err;
      }
    } else {
      EXPECT_EQ(err, fill(row.err, broker.home()));
    }
    EXPECT_TRUE(fs::is_empty(broker.home()));
  }
}

// What the broker meets after its start: it serves through every
// interrupted call without a word, and a status request it cannot answer is
// said on its stderr; the next one is answered.
TEST(KyrFaults, ABrokerServesThroughInterruptedCallsAndSaysWhatItCouldNotAnswer) {
  SKIP_WITHOUT_STRACE();
  enum class Then { nothing, kill_the_brain, stop };
  struct Row {
    std::string name;
    Fault fault;
    Then then = Then::nothing;
    int first_status = 0;  // of the first status request
    std::string log = "";  // the broker's stderr, all of it
  };
  const Row rows[] = {
      {"interrupted open of the home", {"openat", "EINTR", "1", "{home}"}},
      {"interrupted access check", {"faccessat,faccessat2", "EINTR", "1", "{home}"}},
      {"interrupted lock", {"flock", "EINTR", "1..3"}},
      {"interrupted removals at the start", {"unlinkat", "EINTR", "1..4"}},
      {"interrupted rename of the anchor file", {"rename,renameat,renameat2", "EINTR"}},
      {"interrupted pidfd_open", {"pidfd_open", "EINTR", "1..2"}},
      {"the brain's pidfd refused once: a brain all the same", {"pidfd_open", "EMFILE", "2"}, Then::nothing, 0,
       "kyr: pidfd_open "},
      {"interrupted start of the brain", {"clone,clone3", "EINTR"}},
      {"interrupted waits of the loop", {"poll", "EINTR", "1..20"}},
      {"interrupted timer reads", {"read", "EINTR", "1..3", "anon_inode:[timerfd]"}},
      {"interrupted reply", {"sendto", "EINTR"}},
      {"interrupted accept", {"accept4", "EINTR"}},
      {"a reply that fails", {"sendto", "EIO"}, Then::nothing, 4,
       "kyr: a status reply was not sent: send: Input/output error (os error 5)\n"},
      {"credentials that cannot be read", {"getsockopt", "ENOMEM"}, Then::nothing, 4,
       "kyr: a status request goes unanswered: SO_PEERCRED: Cannot allocate memory (os error 12)\n"},
      {"interrupted wait for the killed brain", {"waitid", "EINTR", "1..2"}, Then::kill_the_brain},
      {"interrupted read of the stop request", {"read", "EINTR", "1..3", "anon_inode:[signalfd]"}, Then::stop},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Broker broker(row.fault);
    ASSERT_TRUE(eventually([&] { return broker.brain_named() || broker.process().wait_for(0ms); }));
    ASSERT_TRUE(broker.brain_named()) << "the broker ended: " << broker.log();
    const Output first = status_of(broker.home());
    EXPECT_EQ(first.status, row.first_status) << first.out << first.err;
    if (row.first_status != 0) EXPECT_EQ(first.out, "daemon: unresponsive\n");
    EXPECT_TRUE(says_running(status_of(broker.home()))) << "the next request is answered";
    if (row.then == Then::kill_the_brain) {
      const std::string old = read_text(broker.home() / "brain.ready");
      const pid_t brain = std::stoi(old.substr(old.find(':') + 1));
      ASSERT_EQ(::kill(brain, SIGKILL), 0);
      EXPECT_TRUE(eventually([&] {
        const std::string now = read_text(broker.home() / "brain.ready");
        return !now.empty() && now != old;
      })) << broker.log();
    }
    if (row.then == Then::stop) {
      const std::optional<pid_t> pid = broker.broker_pid();
      ASSERT_TRUE(pid);
      ASSERT_EQ(::kill(*pid, SIGTERM), 0);
      EXPECT_EQ(broker.process().wait_for(30s), 0) << broker.log();
    } else {
      EXPECT_TRUE(says_running(status_of(broker.home())));
    }
    // The timer's first read comes a moment after the start.
    EXPECT_TRUE(eventually([&] { return broker.injected(); }, 5s)) << "the fault never came";
    const std::string log = broker.log();
    if (row.log.ends_with('\n')) {
      EXPECT_EQ(log, row.log);
    } else {
      EXPECT_EQ(log.rfind(row.log, 0), 0u) << log;
    }
  }
}

}  // namespace
}  // namespace kyr_faults_test
