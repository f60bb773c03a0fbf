// The run's side of the guardian: one channel a run, what goes on it when,
// and the warning when there is none. How the guardian is started and how a
// message travels are each platform's (guardian_link_system.hpp).

#include "harness/cleanup/guardian_link.hpp"

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "harness/cleanup/guardian_link_system.hpp"
#include "harness/cleanup/guardian_protocol.hpp"
#include "runner/output.hpp"

namespace harness::guardian {

namespace {

// Messages that wait for a guardian that has stopped reading. A pair that
// cancels out while both wait (a run in flight and its end, a home and its
// removal) goes from the queue unsent, so that a stalled guardian costs a few
// entries, not one descriptor per run; beyond this many the run is said to
// be unguarded and what would follow is kept all the same.
constexpr std::size_t waiting_to_say = 1024;

struct Channel {
  std::mutex mutex;
  link::OwnedEnd end;                      // guarded by mutex
  bool tried = false;                      // guarded by mutex
  std::deque<link::Outgoing> waiting;      // guarded by mutex
  bool said_stalled = false;               // guarded by mutex
  bool said_long_queue = false;            // guarded by mutex
  // A send failed for good. The channel stays open all the same: closing it
  // would tell a guardian that may still live that the run has ended, and
  // it would end the daemons the run is still testing.
  bool broken = false;                     // guarded by mutex
};

// Never destroyed: case threads may still use it while the process ends.
Channel& channel() {
  static Channel* const instance = new Channel;
  return *instance;
}

// On brain_split's own stderr, whatever captures the cases' output: a person
// must learn that the run is unguarded though every case passes. Written
// outside the channel's lock.
void say(const std::string& line) { (void)runner::write_console(runner::StandardStream::err, line + "\n"); }

std::string unguarded_from_now() { return std::string("; from now on ") + std::string(link::unguarded); }

// The opposite of a message that waits, if a later one cancels it.
char cancelled_by(char kind) {
  switch (kind) {
    case protocol::run_done: return protocol::run;
    case protocol::home_gone: return protocol::home;
    default: return 0;
  }
}

// What one send's result means for the channel; the lines to say.
// True when the message went.
bool take_result(Channel& c, const link::SendResult& result, std::vector<std::string>& lines) {
  switch (result.delivery) {
    case link::Delivery::sent:
      if (c.said_stalled) lines.push_back("the guardian of this run reads again");
      c.said_stalled = false;
      return true;
    case link::Delivery::full:
      if (!c.said_stalled) lines.push_back("warning: the guardian of this run has stopped reading" + unguarded_from_now());
      c.said_stalled = true;
      return false;
    case link::Delivery::broken:
      lines.push_back("warning: the guardian of this run has ended (" + result.error.describe() + ")" +
                      unguarded_from_now());
      c.broken = true;
      c.waiting.clear();
      return false;
  }
  return false;
}

// Sends what waits, in order, until the channel is full; the lines to say.
std::vector<std::string> deliver(Channel& c) {
  std::vector<std::string> lines;
  while (c.end && !c.broken && !c.waiting.empty()) {
    if (!take_result(c, link::send(c.end, c.waiting.front()), lines)) break;
    c.waiting.pop_front();
  }
  return lines;
}

// Takes a message off the queue instead of adding one, where they cancel out.
bool cancel_waiting(Channel& c, char kind, std::string_view text, Pid pid) {
  const char opposite = cancelled_by(kind);
  if (opposite == 0) return false;
  // A home is known by its whole message in the platform's wire, which
  // differs between platforms (Windows adds a space and an end of line).
  std::string home_message;
  if (opposite == protocol::home) {
    auto formed = link::form(protocol::home, text, nullptr, true);
    if (!formed) return false;
    home_message = std::move(formed->bytes);
  }
  for (auto it = c.waiting.begin(); it != c.waiting.end(); ++it) {
    const bool same = opposite == protocol::home ? it->bytes == home_message : it->pid == pid && it->pid != 0;
    if (it->kind == opposite && same) {
      c.waiting.erase(it);
      return true;
    }
  }
  return false;
}

// What a send has to say, said once the channel's lock is let go (the lock
// is taken in a scope inside this one's).
struct SayAll {
  std::vector<std::string> lines;
  ~SayAll() {
    for (const std::string& line : lines) say(line);
  }
};

void send(char kind, std::string_view text, const link::Subject* subject = nullptr, Pid about = 0) {
  Channel& c = channel();
  SayAll said;
  std::vector<std::string>& lines = said.lines;
  {
    std::lock_guard lock(c.mutex);
    if (!c.end || c.broken) return;
    if (!c.waiting.empty() && cancel_waiting(c, kind, text, about)) return;
    // Sent at once where nothing waits before it, with the subject's own
    // handle; formed to wait, with a copy, only when the channel is full.
    if (c.waiting.empty()) {
      auto now = link::form(kind, text, subject, false);
      if (now) {
        const link::SendResult result = link::send(c.end, *now);
        if (take_result(c, result, lines) || result.delivery == link::Delivery::broken) return;
      }
    }
    auto message = link::form(kind, text, subject, true);
    if (!message) {
      // Never dropped without a word: the guardian will not know of this one.
      lines.push_back("warning: the guardian of this run could not be told of " +
                      (subject != nullptr ? "process " + std::to_string(subject->pid) : std::string(text)) + " (" +
                      message.error().describe() + "); if the run is ended outright, that is left");
    } else {
      c.waiting.push_back(std::move(*message));
      if (c.waiting.size() > waiting_to_say && !c.said_long_queue) {
        c.said_long_queue = true;
        lines.push_back("warning: " + std::to_string(c.waiting.size()) +
                        " messages wait for the guardian of this run, which does not read them");
      }
    }
    auto delivered = deliver(c);
    lines.insert(lines.end(), delivered.begin(), delivered.end());
  }
}

}  // namespace

bool start() {
  Channel& c = channel();
  std::string line;
  {
    std::lock_guard lock(c.mutex);
    if (c.tried) return static_cast<bool>(c.end);
    c.tried = true;
    auto started = link::start();
    if (started) {
      c.end = std::move(*started);
      return true;
    }
    line = "warning: no guardian for this run";
    if (started.error().at_the_program) line += " (" + std::string(link::unguarded) + ")";
    line += ": " + started.error().error.describe();
  }
  say(line);
  return false;
}

void watch_daemon(const StartedProcess& daemon) {
  const link::Subject subject{daemon.pid(), daemon.handle()};
  send(protocol::daemon, "", &subject, daemon.pid());
}

void watch_home(const std::filesystem::path& home) { send(protocol::home, common::path_to_utf8(home)); }

void forget_home(const std::filesystem::path& home) { send(protocol::home_gone, common::path_to_utf8(home)); }

void watch_run(const ChildGroup& run) {
  const link::Subject subject{run.pid(), run.handle()};
  send(protocol::run, std::to_string(run.pid()), &subject, run.pid());
}

void forget_run(const ChildGroup& run) { send(protocol::run_done, std::to_string(run.pid()), nullptr, run.pid()); }

bool dismiss() {
  Channel& c = channel();
  std::vector<std::string> lines;
  bool dismissed = false;
  {
    std::lock_guard lock(c.mutex);
    if (!c.end) return false;
    lines = deliver(c);
    // A guardian that is behind is not dismissed: once it reads again it
    // learns the rest, sees the channel close and ends what is still left.
    if (c.end && !c.broken && c.waiting.empty()) {
      auto message = link::form(protocol::dismissed, "", nullptr, false);
      dismissed = message && link::send(c.end, *message).delivery == link::Delivery::sent;
    }
    c.end.reset();
    c.waiting.clear();
  }
  for (const std::string& line : lines) say(line);
  return dismissed;
}

void hand_over() {
  Channel& c = channel();
  std::vector<std::string> lines;
  {
    std::lock_guard lock(c.mutex);
    lines = deliver(c);
    c.end.reset();
    c.waiting.clear();
  }
  for (const std::string& line : lines) say(line);
}

}  // namespace harness::guardian
