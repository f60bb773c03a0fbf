/*
 * Runs a broker in a temporary home and follows its brains through the readiness file.
 * Constructing a Daemon prepares the home, opens the log and starts the program; wait_for_brain
 * then polls read_readiness until another pid appears and keeps a pidfd for it. The destructor
 * uses those pidfds to kill the brains once the broker itself is dead.
 */
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/pidfd.hpp"

namespace kyr_test {

namespace {

using common::UniqueFd;

// An empty one when the process has gone already: nothing is left to clean up.
UniqueFd open_pidfd(pid_t pid) {
  auto pidfd = common::open_pidfd(pid);
  return pidfd ? std::move(*pidfd) : UniqueFd();
}

}  // namespace

// A file that is absent, not regular, not valid JSON or without a pid gives nullopt, so a caller
// can simply poll until the broker has published. Without a generation member the field stays 0.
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

namespace {

std::filesystem::path make_home(const TempDir& root, const std::string& name, const HomeSetup& setup) {
  std::filesystem::path home = root.path() / name;
  std::filesystem::create_directories(home);
  // The mode create_directories gives depends on the umask, so 0700 is set outright, before setup,
  // which may change it again.
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  if (setup) setup(home);
  return home;
}

std::vector<EnvChange> with_home(std::vector<EnvChange> env, const std::filesystem::path& home) {
  env.emplace_back("KYR_HOME", home.string());
  return env;
}

}  // namespace

// Members are initialised in the order of their declaration, and each needs the one before: the
// home is set up and the log open before the broker starts.
Daemon::Daemon(std::vector<EnvChange> env, const std::string& home_name, const HomeSetup& setup)
    : root_("kyr-test"),
      home_(make_home(root_, home_name, setup)),
      log_path_(root_.path() / "broker.log"),
      log_(::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
      broker_({kyr_exe(), "daemon", "run"}, {.env = with_home(std::move(env), home_), .err = log_.get()}) {}

// The file is read before anything is killed, since it may name a brain that no wait_for_brain
// call saw. The broker goes first so that it cannot replace a brain killed here.
Daemon::~Daemon() {
  if (auto last = read_readiness(home_)) brains_.push_back(open_pidfd(last->pid));
  broker_.signal(SIGKILL);
  broker_.wait();
  for (const UniqueFd& brain : brains_) {
    if (brain) (void)common::signal_pidfd(brain, SIGKILL);
  }
}

std::string Daemon::log() const {
  std::ifstream file(log_path_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

Readiness Daemon::wait_for_brain(pid_t old) {
  std::optional<Readiness> found;
  bool named = eventually([&] {
    found = read_readiness(home_);
    return found && found->pid != old;
  });
  if (!named) {
    ADD_FAILURE() << "no brain other than " << old << " named in " << home_ << " within 30 s";
    return Readiness{};
  }
  // A pidfd goes on meaning the same process after its number is reused, which a stored pid would
  // not.
  brains_.push_back(open_pidfd(found->pid));
  return *found;
}

Output Daemon::status() const {
  return run({kyr_exe(), "daemon", "status"}, {.env = {{"KYR_HOME", home_.string()}}});
}

std::string kyr_exe() { return KYR_EXE; }
std::string taskkill_exe() { return TASKKILL_EXE; }

}  // namespace kyr_test
