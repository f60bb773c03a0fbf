#pragma once

// The broker's bookkeeping of its brain, free of OS calls: when the next brain
// is due, how many came before, and what the seed anchor reports. BrokerCore
// feeds it events (brain started, ended, start failed) with the time they were
// seen and does what it says; it never sleeps on its own account.

#include <chrono>
#include <cstdint>

namespace kyr {

using Clock = std::chrono::steady_clock;

// How fast brains are restarted after deaths.
//
// The throttle counts recent deaths, not how long a brain lived: a brain
// killed a moment after its start (as tests and benchmarks do) is replaced at
// once like any other. Each death spends one free restart from a bucket of
// `burst` that refills one per `refill`; so up to `burst` deaths at once, and
// any steady rate below one per `refill`, never wait. A death that finds the
// bucket empty starts the back-off: `first_delay`, doubling with each further
// death up to `max_delay`, until a brain has lived `settle`.
struct ThrottlePolicy {
  int burst = 5;
  Clock::duration refill = std::chrono::milliseconds(250);
  Clock::duration first_delay = std::chrono::milliseconds(100);
  Clock::duration max_delay = std::chrono::seconds(5);
  Clock::duration settle = std::chrono::seconds(10);
};

class RespawnThrottle {
 public:
  explicit RespawnThrottle(ThrottlePolicy policy = {}) : policy_(policy) {}

  // A brain ended at `now` after living `lifetime` (zero for a start that
  // failed). Gives how long to wait before the next start; zero is at once.
  Clock::duration delay_after_death(Clock::time_point now, Clock::duration lifetime);

 private:
  ThrottlePolicy policy_;
  // When the bucket will be full again (generic cell rate algorithm: a free
  // restart is granted while this lies at most burst * refill ahead of now).
  Clock::time_point full_at_{};
  int backoff_level_ = 0;  // deaths in a row that had to wait
};

enum class BrainPhase {
  up,       // a brain runs; its pid is in the readiness file
  waiting,  // none runs; the next start is due at next_start()
};

// What the seed anchor reports; durations are as of the snapshot's time.
struct StatusSnapshot {
  std::uint32_t broker_pid = 0;
  Clock::duration broker_uptime{};
  BrainPhase phase = BrainPhase::waiting;
  std::uint32_t brain_pid = 0;        // up
  Clock::duration brain_uptime{};     // up
  Clock::duration next_start_in{};    // waiting
  std::uint64_t generation = 0;       // brains started so far; the current one's number
  std::uint64_t respawns = 0;         // brains started after the first
};

class Supervisor {
 public:
  Supervisor(std::uint32_t broker_pid, Clock::time_point now, ThrottlePolicy policy = {});

  bool has_brain() const { return phase_ != BrainPhase::waiting; }
  // Without a brain: when the next one is due (at once on a fresh broker).
  Clock::time_point next_start() const { return next_start_; }

  // A brain was started with this pid; gives its generation number.
  std::uint64_t brain_started(std::uint32_t pid, Clock::time_point now);
  // The current brain ended; schedules the next start and gives its delay.
  Clock::duration brain_ended(Clock::time_point now);
  // A start failed before any brain ran; schedules a retry and gives its delay.
  Clock::duration start_failed(Clock::time_point now);

  std::uint32_t brain_pid() const { return brain_pid_; }
  std::uint64_t generation() const { return generation_; }
  Clock::duration brain_lifetime(Clock::time_point now) const { return now - brain_since_; }
  StatusSnapshot snapshot(Clock::time_point now) const;

 private:
  std::uint32_t broker_pid_;
  Clock::time_point broker_since_;
  RespawnThrottle throttle_;
  BrainPhase phase_ = BrainPhase::waiting;
  std::uint32_t brain_pid_ = 0;
  Clock::time_point brain_since_{};
  Clock::time_point next_start_;
  std::uint64_t generation_ = 0;
};

}  // namespace kyr
