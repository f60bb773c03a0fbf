/*
 * Works out when the next brain may start and counts generations, on times the caller passes in. A
 * brain's end or a failed start asks RespawnThrottle for a delay, which sets next_start_;
 * brain_started then opens a new generation. snapshot derives the status values from this state.
 */
#include "kyr/supervisor.hpp"

#include <algorithm>

namespace kyr {

Clock::duration RespawnThrottle::delay_after_death(Clock::time_point now, Clock::duration lifetime) {
  if (lifetime >= policy_.settle) backoff_level_ = 0;
  if (backoff_level_ == 0) {
    // full_at_ is when all free restarts are regained; each death moves it one refill later. With
    // a burst of 3 and a refill of 10 s, deaths at one instant reach 10, 20 and 30 s for free; the
    // fourth would reach 40 and waits instead.
    Clock::time_point full_after = std::max(full_at_, now) + policy_.refill;
    if (full_after - now <= policy_.burst * policy_.refill) {
      full_at_ = full_after;
      return Clock::duration::zero();
    }
  }
  // Once waiting has begun, only a brain that settles ends it: otherwise a
  // crash loop would earn free restarts back during its own pauses and
  // alternate bursts with pauses instead of slowing down.
  Clock::duration delay = policy_.first_delay;
  // From 1 s with a maximum of 5 s, successive delays are 1, 2, 4 and 5 s. Stopping at the maximum
  // also keeps the doubling from overflowing at high levels.
  for (int level = 0; level < backoff_level_ && delay < policy_.max_delay; ++level) delay *= 2;
  ++backoff_level_;
  return std::min(delay, policy_.max_delay);
}

Supervisor::Supervisor(std::uint32_t broker_pid, Clock::time_point now, ThrottlePolicy policy)
    : broker_pid_(broker_pid), broker_since_(now), throttle_(policy), next_start_(now) {}

std::uint64_t Supervisor::brain_started(std::uint32_t pid, Clock::time_point now) {
  phase_ = BrainPhase::up;
  brain_pid_ = pid;
  brain_since_ = now;
  return ++generation_;
}

Clock::duration Supervisor::brain_ended(Clock::time_point now) {
  Clock::duration delay = throttle_.delay_after_death(now, now - brain_since_);
  phase_ = BrainPhase::waiting;
  brain_pid_ = 0;
  next_start_ = now + delay;
  return delay;
}

Clock::duration Supervisor::start_failed(Clock::time_point now) {
  // Counts as a brain that lived no time, so repeated failures back off as well.
  Clock::duration delay = throttle_.delay_after_death(now, Clock::duration::zero());
  next_start_ = now + delay;
  return delay;
}

StatusSnapshot Supervisor::snapshot(Clock::time_point now) const {
  StatusSnapshot s;
  s.broker_pid = broker_pid_;
  s.broker_uptime = now - broker_since_;
  s.phase = phase_;
  s.generation = generation_;
  s.respawns = generation_ > 0 ? generation_ - 1 : 0;
  if (has_brain()) {
    s.brain_pid = brain_pid_;
    s.brain_uptime = now - brain_since_;
  } else {
    s.next_start_in = std::max(next_start_ - now, Clock::duration::zero());
  }
  return s;
}

}  // namespace kyr
