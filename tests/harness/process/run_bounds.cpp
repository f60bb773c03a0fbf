/*
 * Bounds a run's output and time without reading or waiting itself: the caller passes in the
 * pieces and the current time. KeptText and PhraseWatch carry state from one piece to the next, so
 * pieces must come in stream order. RunDeadlines moves from time limit to output grace at
 * child_ended.
 */
#include "harness/process/run_bounds.hpp"

#include <algorithm>

namespace harness {

void KeptText::append(std::string_view piece) {
  total_ += piece.size();
  if (!keep_) {
    head_.append(piece);
    return;
  }
  const std::size_t keep = *keep_;
  // head_ never exceeds keep, so the subtraction cannot wrap; with a full head this is 0 and the
  // whole piece goes to the tail.
  const std::size_t to_head = std::min(piece.size(), keep - head_.size());
  head_.append(piece.substr(0, to_head));
  piece.remove_prefix(to_head);
  if (piece.empty() || keep == 0) return;
  if (piece.size() >= keep) {
    tail_.assign(piece.substr(piece.size() - keep));
    tail_at_ = 0;
    return;
  }
  if (tail_.size() < keep) {
    const std::size_t room = keep - tail_.size();
    tail_.append(piece.substr(0, room));
    piece.remove_prefix(std::min(room, piece.size()));
  }
  // The ring is full: overwrite from its oldest byte on.
  while (!piece.empty()) {
    // Each pass stops at the ring's end. With keep 4, "abcd" and tail_at_ 0, "ef" leaves "efcd"
    // and tail_at_ 2, which text() unrolls to "cdef".
    const std::size_t n = std::min(piece.size(), keep - tail_at_);
    tail_.replace(tail_at_, n, piece.substr(0, n));
    tail_at_ = (tail_at_ + n) % keep;
    piece.remove_prefix(n);
  }
}

std::string KeptText::text() const {
  std::string tail = tail_.substr(tail_at_) + tail_.substr(0, tail_at_);
  const std::uint64_t left_out = total_ - head_.size() - tail.size();
  if (left_out == 0) return head_ + tail;
  return head_ + "\n[... " + std::to_string(left_out) + " bytes left out ...]\n" + tail;
}

void PhraseWatch::feed(std::string_view piece) {
  // An empty phrase must stop here, as phrase_.size() - 1 would wrap below; it counts as found at
  // the first feed.
  if (found_ || phrase_.empty()) {
    found_ = true;
    return;
  }
  // Only the bytes that straddle the join need the carry: search the carry
  // with the piece's first bytes, then the piece alone.
  const std::size_t reach = std::min(piece.size(), phrase_.size() - 1);
  std::string joined = carry_;
  joined.append(piece.substr(0, reach));
  if (joined.find(phrase_) != std::string::npos || piece.find(phrase_) != std::string_view::npos) {
    found_ = true;
    carry_.clear();
    return;
  }
  // Keep the last phrase-length-minus-one bytes of all seen so far.
  const std::size_t keep = phrase_.size() - 1;
  if (piece.size() >= keep) {
    carry_.assign(piece.substr(piece.size() - keep));
  } else {
    carry_.append(piece);
    if (carry_.size() > keep) carry_.erase(0, carry_.size() - keep);
  }
}

RunDeadlines::RunDeadlines(const RunLimits& limits, Clock::time_point start) : grace_(limits.output_grace) {
  if (limits.time_limit) limit_end_ = start + *limits.time_limit;
}

void RunDeadlines::child_ended(Clock::time_point now) {
  if (!grace_end_) grace_end_ = now + grace_;
}

bool RunDeadlines::past_limit(Clock::time_point now) const {
  // Once the child has ended, a limit that has passed no longer counts.
  return !grace_end_ && limit_end_ && now >= *limit_end_;
}

bool RunDeadlines::past_grace(Clock::time_point now) const { return grace_end_ && now >= *grace_end_; }

std::optional<std::chrono::milliseconds> RunDeadlines::wait_budget(Clock::time_point now) const {
  const std::optional<Clock::time_point> due = grace_end_ ? grace_end_ : limit_end_;
  if (!due) return std::nullopt;
  // Rounded up: with 0.4 ms left, a budget of 0 would make the caller spin until the deadline. One
  // already past gives 0.
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(*due - now));
}

std::string describe_limit(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  // Seconds only when exact: 30000 gives "30 s", 1500 stays "1500 ms".
  const std::string amount = seconds * 1000 == limit.count() ? std::to_string(seconds) + " s"
                                                             : std::to_string(limit.count()) + " ms";
  return "still running after " + amount + "; ended";
}

}  // namespace harness
