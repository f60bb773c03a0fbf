#pragma once

// The broker's portable half: everything it does that is not an OS call. The
// platform files own the wait loop and the OS calls; they call start() once,
// then hand every wake-up of their loop to wake(), and carry out what the core
// asks of them through BrokerHost. Supervisor decides the timing; BrokerCore
// holds the broker's state and turns events into actions, in one place for
// every platform.
//
// What moves the broker between its states (BrokerState); each handler
// switches on the state:
// - start: starting becomes running once the first brain is published,
//   publishing while its readiness file is busy, backing_off when it could
//   not be started, stopped when the home cannot be used at all;
// - a brain's end (running, publishing): a successor starts at once or after
//   a back-off, as the supervisor says, with the same outcomes as a start;
// - the timer: a busy file is written again (publishing becomes running once
//   it is written or given up), a due brain starts (backing_off), the home is
//   looked at; in any of the three states a home that is gone ends the broker
//   as home_lost;
// - a stop request ends running, publishing and backing_off as stopped.
// stopped and home_lost are final: whatever the same or a later wake-up
// brings changes nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "kyr/supervisor.hpp"

namespace kyr {

using common::Error;

// A file write in the home that failed.
struct WriteError {
  Error error;
  // Only because someone holds the file this moment (Windows: a reader, a
  // virus scanner or an indexer that does not share deletion), so a later
  // try may well succeed.
  bool busy = false;
  // The file could not be created at all: the home is not writable by us.
  bool not_writable = false;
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

  // Replaces the file `name` of the home with `text` whole, so that a reader
  // sees the old text, the new text or no file; removes it (a missing file is
  // no error).
  virtual std::expected<void, WriteError> write_file(std::string_view name, std::string_view text) = 0;
  virtual std::expected<void, Error> remove_file(std::string_view name) = 0;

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

enum class BrokerState {
  starting,     // start() has not run yet
  running,      // a brain runs: published, or said to be unpublishable
  publishing,   // a brain runs; its readiness file was busy and is written again on the timer
  backing_off,  // no brain runs; the next one is due at the supervisor's next_start()
  stopped,      // ended on a stop request, a failure of the loop, or a home it could not use
  home_lost,    // ended because KYR_HOME no longer names its directory; nothing there is touched any more
};

// A request to end the broker: `why` for the log, `status` to exit with.
struct StopRequest {
  std::string why;
  int status = 0;
};

// What one wake-up of the loop brought. The core takes them in this order: a
// stop first (the rest no longer matters), then the brain's end, then the timer.
struct WakeUp {
  std::optional<StopRequest> stop;
  std::optional<std::string> brain_ended;  // how the current brain ended ("killed by SIGKILL")
  bool timer = false;                      // the timer armed through the host has fired
};

class BrokerCore {
 public:
  BrokerCore(BrokerHost& host, std::uint32_t broker_pid, std::string home_text, bool log, Clock::time_point now,
             PublishPatience patience = {});

  // The platform holds the home's lock and has opened the seed anchor's
  // channel, which `anchor_text` names. Removes whatever has the names of the
  // readiness and anchor files (left by an earlier broker, or planted), names
  // the channel in the anchor file, logs the start and starts the first
  // brain. A home where any of it fails is not used: the reason is said and
  // the broker ends (stopped).
  void start(Clock::time_point now, std::string_view anchor_text);
  // Everything one wake-up of the loop brought.
  void wake(Clock::time_point now, const WakeUp& events);

  BrokerState state() const { return state_; }
  bool finished() const { return state_ == BrokerState::stopped || state_ == BrokerState::home_lost; }
  // Once finished: what the broker exits with.
  int exit_status() const { return exit_status_; }
  StatusSnapshot snapshot(Clock::time_point now) const { return supervisor_.snapshot(now); }

 private:
  struct Retry {
    Clock::time_point at;
    Clock::duration pause;
    Clock::time_point give_up;
  };

  // The handlers, one per event.
  void on_stop(const StopRequest& request);
  void on_brain_ended(Clock::time_point now, std::string_view how);
  void on_timer(Clock::time_point now);

  void refuse_home(const Error& error, int status);
  void start_due_brain(Clock::time_point now);
  void publish_brain(Clock::time_point now);
  void retry_later(Clock::time_point now, const WriteError& failed);
  void release_ended_brains();
  // True, having ended the broker, if the home is gone.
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
  BrokerState state_ = BrokerState::starting;
  Clock::time_point next_home_check_;
  Retry retry_{};               // publishing: when the busy file is written next
  bool holding_ended_ = false;  // an ended brain is held until its successor's publish is settled
  int exit_status_ = -1;
};

}  // namespace kyr
