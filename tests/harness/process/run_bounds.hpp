#pragma once

// The portable half of a run to completion's bounds (process.hpp): what is
// kept of a stream, a phrase looked for as the stream arrives, and the
// deadlines of one run. Each platform's wait loop drives them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "harness/process/process.hpp"

namespace harness {

// A stream as kept: all of it, or its first and its last `keep` bytes with
// the left-out middle marked, so that memory stays flat however much a
// child writes.
class KeptText {
 public:
  explicit KeptText(std::optional<std::size_t> keep) : keep_(keep) {}

  void append(std::string_view piece);
  std::uint64_t total() const { return total_; }
  // The kept text; a cut stream reads "<head>\n[... N bytes left out ...]\n<tail>".
  std::string text() const;

 private:
  std::optional<std::size_t> keep_;
  std::string head_;
  std::string tail_;         // a ring of the last keep_ bytes once the head is full
  std::size_t tail_at_ = 0;  // where the ring's oldest byte is
  std::uint64_t total_ = 0;
};

// Finds a phrase in a stream that arrives in pieces split anywhere, holding
// no more than the phrase's length. Byte for byte: for an ASCII phrase that
// is what a search of the text decoded as UTF-8 finds too, since a decoder
// that replaces each ill-formed part with U+FFFD never takes an ASCII byte
// into it.
class PhraseWatch {
 public:
  explicit PhraseWatch(std::string_view phrase) : phrase_(phrase) {}

  void feed(std::string_view piece);
  bool found() const { return found_; }

 private:
  std::string_view phrase_;
  std::string carry_;  // the last bytes that could start the phrase
  bool found_ = false;
};

// The deadlines of one run: its time limit while the child runs, then the
// grace for its output once it has ended.
class RunDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  RunDeadlines(const RunLimits& limits, Clock::time_point start);

  // The child has ended: the grace for its output starts now (once).
  void child_ended(Clock::time_point now);
  bool has_child_ended() const { return grace_end_.has_value(); }
  // The child still runs past its time limit.
  bool past_limit(Clock::time_point now) const;
  // The child has ended and its output's grace has run out.
  bool past_grace(Clock::time_point now) const;
  // How long a wait may block before one of the two comes due; nothing: without end.
  std::optional<std::chrono::milliseconds> wait_budget(Clock::time_point now) const;

 private:
  std::optional<Clock::time_point> limit_end_;
  std::chrono::milliseconds grace_;
  std::optional<Clock::time_point> grace_end_;
};

// "still running after 30 s; ended": the text of a run ended at its limit.
std::string describe_limit(std::chrono::milliseconds limit);

}  // namespace harness
