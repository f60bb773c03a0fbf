// Whole-process measurements of kyr:
// - kill to new readiness: the time from SIGKILL on the brain to the moment a
//   file names its successor, for brains killed after more than a second of
//   life and for brains killed within 200 ms of their start; the same kills
//   against runit's runsv (its supervise/pid file) for comparison;
// - the status round trip: `kyr daemon status` as a whole process beside
//   /bin/true, and the seed anchor's reply alone over its socket.
// Run by bench/kyr_latency.sh. Invoked as "run" (runsv's service), it just waits.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/pidfd.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto settled_age = 1100ms;   // runsv delays a service that lived less than a second
constexpr auto publish_timeout = 10s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Series {
  explicit Series(std::string name) : name(std::move(name)) {}
  std::string name;
  std::vector<double> samples;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(v.size()) + 0.999999);
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

void print(const Series& s) {
  std::printf("  %-36s %5zu %9.3f %9.3f\n", s.name.c_str(), s.samples.size(), percentile(s.samples, 0.5),
              percentile(s.samples, 0.99));
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kyr-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A child with its output sent to /dev/null; killed and reaped at the end.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const fs::path& dir = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char*> args, vars;
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& v : env) vars.push_back(v.data());
    vars.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), vars.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  }
  ~Process() { stop(SIGKILL); }
  pid_t pid() const { return pid_; }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }
  // Waits at most `timeout` for the end; true when it ended (and was reaped).
  bool wait_for(Clock::duration timeout) {
    for (const auto give_up = Clock::now() + timeout; pid_ > 0;) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      if (pid_ > 0 && Clock::now() >= give_up) return false;
      if (pid_ > 0) std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    wait();
  }

 private:
  pid_t pid_ = -1;
};

// Wakes on changes of one file name in a directory.
class Watch {
 public:
  Watch(const fs::path& dir, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY) < 0) {
      throw std::runtime_error("inotify on " + dir.string());
    }
  }
  ~Watch() { ::close(fd_); }
  // Waits until the file changed or the deadline passed; false at the deadline.
  bool changed(Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      alignas(inotify_event) char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      bool hit = false;
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        if (event->len > 0 && name_ == event->name) hit = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (hit) return true;
    }
  }

 private:
  int fd_ = -1;
  std::string name_;
};

std::string read_file(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The pid in brain.ready ({"pid": N, ...}) or in runsv's supervise/pid (N\n).
pid_t pid_in(const std::string& text) {
  std::size_t at = text.find("\"pid\":");
  at = at == std::string::npos ? 0 : at + 6;
  while (at < text.size() && text[at] == ' ') ++at;
  return static_cast<pid_t>(std::strtol(text.c_str() + at, nullptr, 10));
}

// A supervisor under test: where its pid file is, and nothing else.
struct Supervised {
  fs::path dir;
  std::string file;
  pid_t current() const { return pid_in(read_file(dir / file)); }
};

// Kills the supervised process `kills` times, alternately after settled_age
// of life and at once on its appearance; the time to a file naming a new pid.
void measure_kills(const Supervised& target, int kills, Series& settled, Series& early) {
  Watch watch(target.dir, target.file);
  pid_t pid = 0;
  Clock::time_point seen = Clock::now();
  const auto first = Clock::now() + publish_timeout;
  while ((pid = target.current()) <= 0) {
    if (!watch.changed(first)) throw std::runtime_error("nothing published in " + target.dir.string());
  }
  for (int i = 0; i < kills; ++i) {
    const bool at_once = i % 2 == 1;
    if (!at_once) std::this_thread::sleep_until(seen + settled_age);
    const Clock::time_point killed = Clock::now();
    ::kill(pid, SIGKILL);
    const auto deadline = killed + publish_timeout;
    pid_t next = 0;
    while ((next = target.current()) <= 0 || next == pid) {
      if (!watch.changed(deadline)) throw std::runtime_error("no successor of " + std::to_string(pid));
    }
    seen = Clock::now();
    (at_once ? early : settled).samples.push_back(ms(seen - killed));
    pid = next;
  }
}

void bench_kyr(const std::string& kyr, int kills, Series& settled, Series& early) {
  TempDir home;
  Process broker({kyr, "daemon", "run"}, {"KYR_HOME=" + home.path().string()});
  measure_kills({home.path(), "brain.ready"}, kills, settled, early);
  broker.stop(SIGTERM);
}

void bench_runsv(const std::string& self, int kills, Series& settled, Series& early) {
  TempDir service_dir;
  fs::create_symlink(self, service_dir.path() / "run");
  Process runsv({"/usr/bin/runsv", service_dir.path().string()}, {});
  const fs::path supervise = service_dir.path() / "supervise";
  const auto deadline = Clock::now() + publish_timeout;
  while (!fs::exists(supervise / "pid")) {
    if (Clock::now() > deadline) throw std::runtime_error("runsv made no supervise/pid");
    std::this_thread::sleep_for(1ms);
  }
  measure_kills({supervise, "pid"}, kills, settled, early);
  // Held by a pidfd: should runsv leave its service behind, it is killed for sure, and only it.
  const auto service = common::open_pidfd(pid_in(read_file(supervise / "pid")));
  // "d" takes the service down, "x" lets runsv exit once it is.
  if (int control = ::open((supervise / "control").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); control >= 0) {
    (void)!::write(control, "dx", 2);
    ::close(control);
  }
  runsv.wait_for(3s);
  if (service) (void)common::signal_pidfd(*service, SIGKILL);
}

// One whole run of a command with stdout read to its end.
double time_process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const auto start = Clock::now();
  Process process(argv, env);
  process.wait();
  return ms(Clock::now() - start);
}

// The seed anchor alone: connect, read the reply to its end.
double time_anchor(const fs::path& home) {
  const auto start = Clock::now();
  std::string name = read_file(home / "anchor");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0) {
    ::close(s);
    throw std::runtime_error("connect to the anchor");
  }
  char buffer[4096];
  while (::read(s, buffer, sizeof buffer) > 0) {
  }
  ::close(s);
  return ms(Clock::now() - start);
}

void bench_status(const std::string& kyr, int runs, Series& true_runs, Series& status_runs, Series& anchor_runs) {
  TempDir home;
  const std::string env = "KYR_HOME=" + home.path().string();
  Process broker({kyr, "daemon", "run"}, {env});
  Watch watch(home.path(), "brain.ready");
  while (!fs::exists(home.path() / "brain.ready")) {
    if (!watch.changed(Clock::now() + publish_timeout)) throw std::runtime_error("kyr did not come up");
  }
  for (int i = 0; i < runs; ++i) {
    true_runs.samples.push_back(time_process({"/bin/true"}, {}));
    status_runs.samples.push_back(time_process({kyr, "daemon", "status"}, {env}));
    anchor_runs.samples.push_back(time_anchor(home.path()));
  }
  broker.stop(SIGTERM);
}

int usage() {
  std::fprintf(stderr, "usage: kyr_latency --kyr PATH [--kills N] [--status-runs N] [--no-runit]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (fs::path(argv[0]).filename() == "run") {
    for (;;) ::pause();  // runsv's service
  }
  std::string kyr;
  int kills = 100;
  int status_runs = 200;
  bool runit = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--kyr" && i + 1 < argc) {
      kyr = argv[++i];
    } else if (arg == "--kills" && i + 1 < argc) {
      kills = std::atoi(argv[++i]);
    } else if (arg == "--status-runs" && i + 1 < argc) {
      status_runs = std::atoi(argv[++i]);
    } else if (arg == "--no-runit") {
      runit = false;
    } else {
      return usage();
    }
  }
  if (kyr.empty() || kills < 2 || status_runs < 1) return usage();
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    Series kyr_settled{"kyr, brain up > 1 s"}, kyr_early{"kyr, brain up < 200 ms"};
    Series runsv_settled{"runsv, service up > 1 s"}, runsv_early{"runsv, service up < 200 ms"};
    bench_kyr(kyr, kills, kyr_settled, kyr_early);
    if (runit) bench_runsv(self, kills, runsv_settled, runsv_early);
    Series true_runs{"/bin/true, whole process"}, status{"kyr daemon status, whole process"};
    Series anchor{"seed anchor reply over its socket"};
    bench_status(kyr, status_runs, true_runs, status, anchor);

    std::printf("kill to new readiness (ms)               n    median       p99\n");
    print(kyr_settled);
    print(kyr_early);
    if (runit) {
      print(runsv_settled);
      print(runsv_early);
    }
    std::printf("status round trip (ms)                   n    median       p99\n");
    print(true_runs);
    print(status);
    print(anchor);
    std::printf("aims: kyr median < 2 ms in both situations: %s; status <= /bin/true + 1 ms (median): %s\n",
                percentile(kyr_settled.samples, 0.5) < 2 && percentile(kyr_early.samples, 0.5) < 2 ? "met" : "missed",
                percentile(status.samples, 0.5) <= percentile(true_runs.samples, 0.5) + 1 ? "met" : "missed");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kyr_latency: %s\n", error.what());
    return 1;
  }
  return 0;
}
