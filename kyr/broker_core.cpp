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

void BrokerCore::start(Clock::time_point now, std::string_view anchor_text) {
  if (state_ != BrokerState::starting) return;
  // Whatever has the broker's names is left over or planted, and goes before
  // anything is written: a readiness file left by an earlier broker names a
  // dead brain, which nobody may read as ours. Only now that the platform
  // holds the home's lock may it go. A directory with something in it is not
  // ours to empty: such a home is not used.
  for (std::string_view name : {readiness_file_name, anchor_file_name}) {
    if (auto removed = host_.remove_file(name); !removed) return refuse_home(removed.error(), exit_failure);
  }
  // Written before any brain runs, the anchor file also proves the home writable.
  if (auto written = host_.write_file(anchor_file_name, anchor_text); !written) {
    return refuse_home(written.error().error, written.error().not_writable ? exit_usage : exit_failure);
  }
  log(log_started(broker_pid_, home_text_));
  state_ = BrokerState::backing_off;  // no brain yet, and the first is due at once
  start_due_brain(now);
  arm_timer(now);
}

void BrokerCore::wake(Clock::time_point now, const WakeUp& events) {
  if (events.stop) return on_stop(*events.stop);
  if (events.brain_ended) on_brain_ended(now, *events.brain_ended);
  if (events.timer) on_timer(now);
}

void BrokerCore::on_stop(const StopRequest& request) {
  switch (state_) {
    case BrokerState::starting:
      // Nothing was put into the home yet, and no brain runs.
      state_ = BrokerState::stopped;
      exit_status_ = request.status;
      return;
    case BrokerState::running:
    case BrokerState::publishing:
    case BrokerState::backing_off:
      break;
    case BrokerState::stopped:
    case BrokerState::home_lost:
      return;
  }
  log(log_stopping(request.why));
  // A file of ours left in the home is a stop that did not finish: said, and
  // the exit is a failure's, whatever was asked.
  bool left_files = false;
  if (auto removed = host_.remove_file(readiness_file_name); !removed) {
    report(removed.error());
    left_files = true;
  }
  host_.stop_brain();
  holding_ended_ = false;
  if (auto removed = host_.remove_file(anchor_file_name); !removed) {
    report(removed.error());
    left_files = true;
  }
  state_ = BrokerState::stopped;
  exit_status_ = left_files && request.status == 0 ? exit_failure : request.status;
}

void BrokerCore::on_brain_ended(Clock::time_point now, std::string_view how) {
  switch (state_) {
    case BrokerState::running:
    case BrokerState::publishing:
      break;
    case BrokerState::starting:
    case BrokerState::backing_off:
      return;  // no brain runs that could have ended
    case BrokerState::stopped:
    case BrokerState::home_lost:
      return;  // what is over stays over
  }
  // The file goes while the brain is held: the pid it names cannot pass to
  // another process that a reader might then kill.
  if (auto removed = host_.remove_file(readiness_file_name); !removed) report(removed.error());
  holding_ended_ = true;
  log(log_brain_died(supervisor_.brain_pid(), how, supervisor_.brain_lifetime(now)));
  log(log_respawn(supervisor_.brain_ended(now)));
  state_ = BrokerState::backing_off;
  start_due_brain(now);
  arm_timer(now);
}

void BrokerCore::on_timer(Clock::time_point now) {
  switch (state_) {
    case BrokerState::running:
    case BrokerState::publishing:
    case BrokerState::backing_off:
      break;
    case BrokerState::starting:
    case BrokerState::stopped:
    case BrokerState::home_lost:
      return;
  }
  if (now >= next_home_check_) {
    if (end_if_home_gone()) return;
    next_home_check_ = now + home_check_interval;
  }
  switch (state_) {
    case BrokerState::publishing:
      if (now >= retry_.at) publish_brain(now);
      break;
    case BrokerState::backing_off:
      start_due_brain(now);
      break;
    default:
      break;
  }
  arm_timer(now);
}

void BrokerCore::refuse_home(const Error& error, int status) {
  if (status == exit_usage) {
    host_.say("kyr: KYR_HOME '" + home_text_ + "' is not writable: " + error.text);
  } else {
    report(error);
  }
  state_ = BrokerState::stopped;
  exit_status_ = status;
}

void BrokerCore::start_due_brain(Clock::time_point now) {
  while (state_ == BrokerState::backing_off && supervisor_.next_start() <= now) {
    auto spawned = host_.spawn_brain();
    if (!spawned) {
      report(spawned.error());
      log(log_respawn(supervisor_.start_failed(now)));
      continue;
    }
    supervisor_.brain_started(*spawned, now);
    publish_brain(now);
  }
}

// A brain is up once it runs: the host's spawn returns after the start
// succeeded, and a brain has nothing to prepare that a reader of the file
// could depend on. Waiting for it to say so would add a round trip through
// the scheduler to every respawn, about a millisecond on a busy machine.
void BrokerCore::publish_brain(Clock::time_point now) {
  const std::uint32_t pid = supervisor_.brain_pid();
  const std::uint64_t generation = supervisor_.generation();
  auto written = host_.write_file(readiness_file_name, readiness_json(pid, generation));
  const bool retrying = state_ == BrokerState::publishing;
  if (!written && written.error().busy && (!retrying || now < retry_.give_up)) {
    retry_later(now, written.error());
    return;
  }
  state_ = BrokerState::running;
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
  if (state_ != BrokerState::publishing) {
    state_ = BrokerState::publishing;
    retry_ = Retry{now, patience_.first_pause, now + patience_.patience};
    log("kyr: " + failed.error.describe() + "; trying again");
  } else {
    retry_.pause = std::min(retry_.pause * 2, patience_.max_pause);
  }
  retry_.at = std::min(now + retry_.pause, retry_.give_up);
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
  holding_ended_ = false;
  state_ = BrokerState::home_lost;
  exit_status_ = exit_failure;
  return true;
}

void BrokerCore::arm_timer(Clock::time_point now) {
  Clock::time_point wake = next_home_check_;
  switch (state_) {
    case BrokerState::running:
      break;
    case BrokerState::publishing:
      wake = std::min(wake, retry_.at);
      break;
    case BrokerState::backing_off:
      wake = std::min(wake, supervisor_.next_start());
      break;
    case BrokerState::starting:
    case BrokerState::stopped:
    case BrokerState::home_lost:
      return;
  }
  // A wake that is due already (the loop ran late) fires at once.
  host_.arm_timer(std::max(wake - now, Clock::duration(1)));
}

void BrokerCore::log(const std::string& line) {
  if (log_) host_.say(line);
}

void BrokerCore::report(const Error& error) { host_.say("kyr: " + error.describe()); }

}  // namespace kyr
