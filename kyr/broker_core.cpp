#include "kyr/broker_core.hpp"

#include <algorithm>
#include <utility>

#include "kyr/cli.hpp"
#include "kyr/messages.hpp"

namespace kyr {

BrokerCore::BrokerCore(BrokerHost& host, std::uint32_t broker_pid, std::string home_text, bool log,
                       Clock::time_point now, PublishPatience patience)
    : host_(host),
      broker_pid_(broker_pid),
      home_text_(std::move(home_text)),
      log_(log),
      supervisor_(broker_pid, now),
      patience_(patience),
      next_home_check_(now + home_check_interval) {}

void BrokerCore::start(Clock::time_point now) {
  log(log_started(broker_pid_, home_text_));
  start_due_brain(now);
}

void BrokerCore::brain_ended(Clock::time_point now, std::string_view how) {
  // One wake-up of the loop may bring an end and a timer after the core has
  // finished: what is over stays over.
  if (finished()) return;
  // The file goes while the brain is held: the pid it names cannot pass to
  // another process that a reader might then kill.
  retry_.reset();
  if (auto removed = host_.remove_readiness(); !removed) report(removed.error());
  holding_ended_ = true;
  const std::uint32_t pid = supervisor_.brain_pid();
  log(log_brain_died(pid, how, supervisor_.brain_lifetime(now)));
  log(log_respawn(supervisor_.brain_ended(now)));
  start_due_brain(now);
}

void BrokerCore::timer_fired(Clock::time_point now) {
  if (finished()) return;
  if (now >= next_home_check_) {
    if (end_if_home_gone()) return;
    next_home_check_ = now + home_check_interval;
  }
  if (retry_ && now >= retry_->at) publish_brain(now);
  start_due_brain(now);
}

void BrokerCore::stop(std::string_view why, int status) {
  retry_.reset();
  log(log_stopping(why));
  if (auto removed = host_.remove_readiness(); !removed) report(removed.error());
  host_.stop_brain();
  exit_status_ = status;
}

void BrokerCore::start_due_brain(Clock::time_point now) {
  while (!finished() && !supervisor_.has_brain() && supervisor_.next_start() <= now) {
    auto spawned = host_.spawn_brain();
    if (!spawned) {
      report(spawned.error());
      log(log_respawn(supervisor_.start_failed(now)));
      continue;
    }
    supervisor_.brain_started(*spawned, now);
    publish_brain(now);
  }
  arm_timer(now);
}

// A brain is up once it runs: the host's spawn returns after the start
// succeeded, and a brain has nothing to prepare that a reader of the file
// could depend on. Waiting for it to say so would add a round trip through
// the scheduler to every respawn, about a millisecond on a busy machine.
void BrokerCore::publish_brain(Clock::time_point now) {
  const std::uint32_t pid = supervisor_.brain_pid();
  const std::uint64_t generation = supervisor_.generation();
  auto written = host_.write_readiness(readiness_json(pid, generation));
  if (!written && written.error().busy && (!retry_ || now < retry_->give_up)) {
    retry_later(now, written.error());
    return;
  }
  retry_.reset();
  release_ended_brains();
  if (written) {
    log(log_brain_up(pid, generation));
    return;
  }
  // Most often the reason: the home went since the last look.
  if (end_if_home_gone()) return;
  host_.say(log_not_published(pid, generation, written.error().error.describe()));
}

// Never a wait in the loop: the next try is the timer's.
void BrokerCore::retry_later(Clock::time_point now, const WriteError& failed) {
  if (!retry_) {
    retry_ = Retry{now, patience_.first_pause, now + patience_.patience};
    log("kyr: " + failed.error.describe() + "; trying again");
  } else {
    retry_->pause = std::min(retry_->pause * 2, patience_.max_pause);
  }
  retry_->at = std::min(now + retry_->pause, retry_->give_up);
}

// The successor is published, or will not be: the ended brains' pids may go.
void BrokerCore::release_ended_brains() {
  if (!holding_ended_) return;
  host_.release_ended_brains();
  holding_ended_ = false;
}

bool BrokerCore::end_if_home_gone() {
  const std::optional<std::string> how = host_.home_gone();
  if (!how) return false;
  host_.say(log_home_gone(home_text_, *how));
  host_.stop_brain();
  exit_status_ = exit_failure;
  home_lost_ = true;
  return true;
}

void BrokerCore::arm_timer(Clock::time_point now) {
  if (finished()) return;
  Clock::time_point wake = next_home_check_;
  if (!supervisor_.has_brain()) wake = std::min(wake, supervisor_.next_start());
  if (retry_) wake = std::min(wake, retry_->at);
  // A wake that is due already (the loop ran late) fires at once.
  host_.arm_timer(std::max(wake - now, Clock::duration(1)));
}

void BrokerCore::log(const std::string& line) {
  if (log_) host_.say(line);
}

void BrokerCore::report(const Error& error) { host_.say("kyr: " + error.describe()); }

}  // namespace kyr
