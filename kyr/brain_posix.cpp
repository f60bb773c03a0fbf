#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/pidfd.hpp"
#include "common/spawn_posix.hpp"
#include "kyr/cli.hpp"
#include "kyr/daemon.hpp"
#include "kyr/posix.hpp"

extern char** environ;

namespace kyr {

int run_brain(std::uint32_t broker_pid) {
  // The kernel sends the signal when the parent goes, even by SIGKILL. A
  // broker that went before this line is caught by the parent check: by then
  // we already have another parent, and no signal would ever come.
  if (posix::retry_interrupted([] { return ::prctl(PR_SET_PDEATHSIG, SIGKILL); }) != 0) return exit_failure;
  if (::getppid() != static_cast<pid_t>(broker_pid)) return exit_failure;
  for (;;) ::pause();
}

}  // namespace kyr

namespace kyr::posix {

namespace {

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

std::expected<BrainProcess, Error> spawn_brain(pid_t broker_pid, const char* argv0) {
  // The broker blocks the signals it reads through its signalfd and ignores
  // SIGPIPE; the brain gets neither. SIGTERM is reset even when the broker
  // inherited it ignored, since the broker's stop relies on it.
  SpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGTERM, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string parent = std::to_string(broker_pid);
  std::string brain(brain_argument);
  char* argv[] = {const_cast<char*>(argv0), brain.data(), parent.data(), nullptr};
  pid_t pid = -1;
  // /proc/self/exe is this very executable, even if its file was replaced or
  // removed since the broker started. posix_spawn returns once the exec has
  // succeeded (or with its error).
  const int rc = common::spawn_retrying_interrupts(&pid, "/proc/self/exe", nullptr, &attributes.attributes, argv, environ);
  if (rc != 0) return std::unexpected(Error::from_os(rc, "posix_spawn /proc/self/exe"));

  // Safe from pid reuse: the child is ours and not yet reaped.
  auto pidfd = common::open_pidfd(pid);
  if (!pidfd) {
    ::kill(pid, SIGKILL);
    retry_interrupted([&] { return ::waitpid(pid, nullptr, 0); });
    return std::unexpected(std::move(pidfd.error()));
  }
  return BrainProcess{pid, std::move(*pidfd)};
}

std::string describe_exit(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
  const char* abbreviation = sigabbrev_np(info.si_status);
  std::string name = abbreviation != nullptr ? std::string("SIG") + abbreviation
                                             : "signal " + std::to_string(info.si_status);
  if (info.si_code == CLD_DUMPED) return "killed by " + name + " (core dumped)";
  return "killed by " + name;
}

}  // namespace kyr::posix
