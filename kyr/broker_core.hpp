#pragma once

// The broker's portable half: what happens when a brain is due, starts, ends,
// and when the broker is asked to stop. The platform files own the wait loop
// and the OS calls; they feed events in here and carry out what this asks of
// them through BrokerHost. Supervisor decides the timing; BrokerCore turns its
// decisions into actions, in one place for every platform.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "kyr/supervisor.hpp"

namespace kyr {

using common::Error;

// A write of the readiness file that failed. `busy`: only because someone
// holds the file this moment (Windows: a reader, a virus scanner or an
// indexer that does not share deletion), so a later try may well succeed.
struct WriteError {
  Error error;
  bool busy = false;
};

// What the core needs from the platform. Each call is short: none waits for
// long, since the loop that makes them also answers the seed anchor.
class BrokerHost {
 public:
  virtual ~BrokerHost() = default;

  // Starts a brain and watches it as the current one; its pid.
  virtual std::expected<std::uint32_t, Error> spawn_brain() = 0;
  // The current brain has ended: the host stops watching it but holds it
  // (POSIX: unreaped; Windows: its handle open), so that its pid cannot pass
  // to another process, and so cannot be the next brain's. Lets go of every
  // brain it holds so on this call.
  virtual void release_ended_brains() = 0;
  // Ends the current brain, if any, and waits for its end (bounded); lets go
  // of the ended ones too.
  virtual void stop_brain() = 0;

  // Replaces the readiness file with `text` whole; removes it.
  virtual std::expected<void, WriteError> write_readiness(std::string_view text) = 0;
  virtual std::expected<void, Error> remove_readiness() = 0;

  // The loop's timer fires once, `delay` (always positive) from now.
  virtual void arm_timer(Clock::duration delay) = 0;

  // Whether KYR_HOME still names the directory the broker started in; if not,
  // how it went ("was removed", "was replaced by another directory"). Cheap:
  // a look at the path, no wait.
  virtual std::optional<std::string> home_gone() = 0;

  // One line on stderr (without its line end).
  virtual void say(std::string_view line) = 0;
};

// How often the broker looks whether its home is still there. A removed home
// gives no notice a broker can wait for on every system (Linux reports the
// removal of a directory only once its last user has let go, and the broker
// is one), so it looks, at a rate that costs nothing and ends a broker whose
// home is gone within about a second.
inline constexpr Clock::duration home_check_interval = std::chrono::milliseconds(250);

// A readiness file that is busy is written again after a pause that starts
// at `first_pause` and doubles up to `max_pause`, until `patience` has passed
// since the first try. A scanner holds a fresh file for a moment, now and
// then for seconds; meanwhile the loop goes on serving.
struct PublishPatience {
  Clock::duration first_pause = std::chrono::milliseconds(10);
  Clock::duration max_pause = std::chrono::seconds(1);
  Clock::duration patience = std::chrono::seconds(10);
};

class BrokerCore {
 public:
  BrokerCore(BrokerHost& host, std::uint32_t broker_pid, std::string home_text, bool log, Clock::time_point now,
             PublishPatience patience = {});

  // The broker is ready to serve: logs so and starts the first brain.
  void start(Clock::time_point now);
  // The current brain has ended and is held, not yet released; `how` says
  // how ("killed by SIGKILL"). It is released once its successor is
  // published (or cannot be), so the successor's pid always differs from it.
  void brain_ended(Clock::time_point now, std::string_view how);
  // The timer armed through the host has fired: a due brain starts, a busy
  // readiness file is written again when its pause is over, and the home is
  // looked at when its check is due. A home that is gone ends the
  // broker: its brain is stopped, one line says why, and nothing in the path
  // is touched any more (it may be someone else's directory now).
  void timer_fired(Clock::time_point now);
  // Stops the brain and removes the readiness file; the broker then ends with `status`.
  void stop(std::string_view why, int status);

  bool finished() const { return exit_status_ >= 0; }
  // The broker ends because its home is gone: whatever the path names now is not ours.
  bool home_lost() const { return home_lost_; }
  int exit_status() const { return exit_status_; }
  StatusSnapshot snapshot(Clock::time_point now) const { return supervisor_.snapshot(now); }

 private:
  struct Retry {
    Clock::time_point at;
    Clock::duration pause;
    Clock::time_point give_up;
  };

  void start_due_brain(Clock::time_point now);
  void publish_brain(Clock::time_point now);
  void retry_later(Clock::time_point now, const WriteError& failed);
  void release_ended_brains();
  // True, once the broker is ending, if the home is gone.
  bool end_if_home_gone();
  void arm_timer(Clock::time_point now);
  void log(const std::string& line);
  // Failures are reported with or without the event log: they are not chatter.
  void report(const Error& error);

  BrokerHost& host_;
  std::uint32_t broker_pid_;
  std::string home_text_;
  bool log_;
  Supervisor supervisor_;
  PublishPatience patience_;
  Clock::time_point next_home_check_;
  std::optional<Retry> retry_;  // the current brain's publish waits for a busy file
  bool holding_ended_ = false;
  int exit_status_ = -1;
  bool home_lost_ = false;
};

}  // namespace kyr
