// The run's side of the guardian: one channel a run, what goes on it when,
// and the warning when there is none. How the guardian is started and how a
// message travels are each platform's (guardian_link_system.hpp).

#include "harness/cleanup/guardian_link.hpp"

#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "harness/cleanup/guardian_link_system.hpp"
#include "harness/cleanup/guardian_protocol.hpp"

namespace harness::guardian {

namespace {

struct Channel {
  std::mutex mutex;
  link::OwnedEnd end;  // guarded by mutex
  bool tried = false;  // guarded by mutex
};

// Never destroyed: case threads may still use it while the process ends.
Channel& channel() {
  static Channel* const instance = new Channel;
  return *instance;
}

void send(char kind, std::string_view text, const link::Subject* subject = nullptr) {
  Channel& c = channel();
  std::lock_guard lock(c.mutex);
  if (c.end) link::send(c.end, kind, text, subject);
}

}  // namespace

bool start() {
  Channel& c = channel();
  std::lock_guard lock(c.mutex);
  if (c.tried) return static_cast<bool>(c.end);
  c.tried = true;
  auto started = link::start();
  if (!started) {
    std::cerr << "warning: no guardian for this run";
    if (started.error().at_the_program) std::cerr << " (" << link::unguarded << ")";
    std::cerr << ": " << started.error().error.describe() << "\n";
    return false;
  }
  c.end = std::move(*started);
  return true;
}

void watch_daemon(const StartedProcess& daemon) {
  const link::Subject subject{daemon.pid(), daemon.handle()};
  send(protocol::daemon, "", &subject);
}

void watch_home(const std::filesystem::path& home) { send(protocol::home, common::path_to_utf8(home)); }

void forget_home(const std::filesystem::path& home) { send(protocol::home_gone, common::path_to_utf8(home)); }

void watch_run(const ChildGroup& run) {
  const link::Subject subject{run.pid(), run.handle()};
  send(protocol::run, std::to_string(run.pid()), &subject);
}

void forget_run(const ChildGroup& run) { send(protocol::run_done, std::to_string(run.pid())); }

void dismiss() {
  send(protocol::dismissed, "");
  Channel& c = channel();
  std::lock_guard lock(c.mutex);
  c.end.reset();
}

}  // namespace harness::guardian
