/*
 * Turns a StatusSnapshot, pids, generations and durations into the exact text that the broker
 * replies with, publishes or logs. Each function builds a new string from its arguments alone and
 * shares no state, so calls may come in any order. format_status joins its lines from brain_line
 * and format_duration and ends each one with a line end, whereas the log functions leave that to
 * their caller.
 */
#include "kyr/messages.hpp"

#include <chrono>

namespace kyr {

namespace {

// Only pads, never cuts: 5 gives "05" and 42 stays. The callers pass remainders from 0 to 59.
std::string two_digits(long long value) {
  std::string text = std::to_string(value);
  if (text.size() < 2) text.insert(text.begin(), '0');
  return text;
}

std::string brain_line(const StatusSnapshot& s) {
  switch (s.phase) {
    case BrainPhase::up:
      return "brain: pid " + std::to_string(s.brain_pid) + " (up " + format_duration(s.brain_uptime) + ")";
    case BrainPhase::waiting:
      // A start that is due or overdue has no wait left to show, so it reads as restarting.
      if (s.next_start_in > Clock::duration::zero()) {
        return "brain: backing off (next start in " + format_milliseconds(s.next_start_in) + ")";
      }
      return "brain: restarting";
  }
  // Reached when phase matches neither case; without it the function would end without returning a
  // value.
  return "brain: unknown";
}

}  // namespace

std::string format_status(const StatusSnapshot& s) {
  std::string out;
  // running_line has to stay first: Reply::finish takes a reply for ours only when it starts with
  // that line and its line end.
  for (const std::string& line : {std::string(running_line), "broker: pid " + std::to_string(s.broker_pid),
                                  brain_line(s), "generation: " + std::to_string(s.generation),
                                  "respawns: " + std::to_string(s.respawns),
                                  "uptime: " + format_duration(s.broker_uptime)}) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string readiness_json(std::uint32_t pid, std::uint64_t generation) {
  return "{\"pid\": " + std::to_string(pid) + ", \"generation\": " + std::to_string(generation) + "}\n";
}

std::string format_duration(Clock::duration duration) {
  long long total = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  if (total < 0) total = 0;
  // 90061 s gives 1 day, 25 % 24 = 1 hour, 1501 % 60 = 1 minute and 1 second, shown as "1d 01h
  // 01m": from a day on the seconds are dropped.
  long long days = total / 86400, hours = total / 3600 % 24, minutes = total / 60 % 60, seconds = total % 60;
  if (days > 0) return std::to_string(days) + "d " + two_digits(hours) + "h " + two_digits(minutes) + "m";
  if (hours > 0) {
    return std::to_string(hours) + "h " + two_digits(minutes) + "m " + two_digits(seconds) + "s";
  }
  if (minutes > 0) return std::to_string(minutes) + "m " + two_digits(seconds) + "s";
  return std::to_string(seconds) + "s";
}

std::string format_milliseconds(Clock::duration duration) {
  // A wait of 0.3 ms becomes 1, so only zero or less prints as "0 ms".
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  return std::to_string(ms < 0 ? 0 : ms) + " ms";
}

std::string log_started(std::uint32_t broker_pid, std::string_view home) {
  return "kyr: broker pid " + std::to_string(broker_pid) + " started in " + std::string(home);
}

std::string log_brain_up(std::uint32_t pid, std::uint64_t generation) {
  return "kyr: brain pid " + std::to_string(pid) + " up (generation " + std::to_string(generation) + ")";
}

std::string log_not_published(std::uint32_t pid, std::uint64_t generation, std::string_view why) {
  return "kyr: brain pid " + std::to_string(pid) + " (generation " + std::to_string(generation) +
         ") runs but is not published: " + std::string(why);
}

std::string log_brain_died(std::uint32_t pid, std::string_view how, Clock::duration lifetime) {
  // Cut, not rounded up as waits are: a life of 1.9 ms is logged as 1 ms.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count();
  return "kyr: brain pid " + std::to_string(pid) + " died: " + std::string(how) + " after " +
         std::to_string(ms) + " ms";
}

std::string log_respawn(Clock::duration delay) {
  if (delay <= Clock::duration::zero()) return "kyr: respawning the brain at once";
  return "kyr: backing off: next brain in " + format_milliseconds(delay);
}

std::string log_stopping(std::string_view why) { return "kyr: stopping on " + std::string(why); }

std::string log_home_gone(std::string_view home, std::string_view how) {
  return "kyr: KYR_HOME '" + std::string(home) + "' " + std::string(how) + ": stopping the brain and exiting";
}

}  // namespace kyr
