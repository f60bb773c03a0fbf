#pragma once

// What the kyr and taskkill tests need beyond the shared test support: a
// whole `kyr daemon run` instance, what its readiness file says, and a poll
// for a condition. Everything here cleans up after itself.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/child_posix.hpp"
#include "support/eventually.hpp"
#include "support/proc_posix.hpp"
#include "support/temp_dir.hpp"

namespace kyr_test {

using namespace std::chrono_literals;

using test_support::Child;
using test_support::ChildOptions;
using test_support::EnvChange;
using test_support::eventually;
using test_support::is_gone;
using test_support::live_children_of;
using test_support::Output;
using test_support::parent_of;
using test_support::process_state;
using test_support::run;
using test_support::TempDir;

// What brain.ready says.
struct Readiness {
  pid_t pid = 0;
  std::uint64_t generation = 0;
};
std::optional<Readiness> read_readiness(const std::filesystem::path& home);

// What a test puts into a home before the broker starts.
using HomeSetup = std::function<void(const std::filesystem::path& home)>;

// A `kyr daemon run` in a home of its own (mode 0700, whatever the umask),
// with its stderr (and its brains') in a log file. At the end the broker is
// killed and every brain it named is killed too, should the daemon have
// failed to take it along.
class Daemon {
 public:
  explicit Daemon(std::vector<EnvChange> env = {}, const std::string& home_name = "home",
                  const HomeSetup& setup = nullptr);
  ~Daemon();

  const std::filesystem::path& home() const { return home_; }
  Child& broker() { return broker_; }
  std::string log() const;

  // Waits until brain.ready names a brain other than `old`; fails the test after 30 s.
  Readiness wait_for_brain(pid_t old = 0);
  // `kyr daemon status` for this home.
  Output status() const;

 private:
  TempDir root_;
  std::filesystem::path home_;
  std::filesystem::path log_path_;
  common::UniqueFd log_;
  Child broker_;
  std::vector<common::UniqueFd> brains_;  // pidfds of every brain seen, for the final clean-up
};

// The built programs.
std::string kyr_exe();
std::string taskkill_exe();

}  // namespace kyr_test
