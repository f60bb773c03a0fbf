// The portable bounds of a run to completion: what is kept of a stream, the
// phrase found as the stream arrives, and the run's deadlines.

#include "harness/process/run_bounds.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace harness {
namespace {

using namespace std::chrono_literals;

// Checks the bounds put on a run by handing each class its input directly, with no child process
// and no real waiting. KeptText gets a stream in pieces and must give the same text however it was
// cut. PhraseWatch is compared with a plain search of the whole decoded text. RunDeadlines gets
// its moments as arguments, so time moves only as a test says.
std::string kept(std::optional<std::size_t> keep, const std::vector<std::string>& pieces) {
  KeptText text(keep);
  for (const std::string& piece : pieces) text.append(piece);
  return text.text();
}

TEST(KeptText, KeepsBothEndsWhateverThePiecesAre) {
  struct Case {
    std::optional<std::size_t> keep;
    std::vector<std::string> pieces;
    std::string expected;
  };
  // With keep 3, up to 6 bytes pass whole. The 7 bytes of "ab", "cd", "efg" lose one in the
  // middle, though both ends were put together from several pieces. With keep 0 just the note is
  // left, and nullopt sets no bound.
  const Case cases[] = {
      {std::nullopt, {"abc", "", "def"}, "abcdef"},
      {3, {"abcdef"}, "abcdef"},
      {3, {"ab", "cd", "efg"}, "abc\n[... 1 bytes left out ...]\nefg"},
      {3, {"abcdefghij"}, "abc\n[... 4 bytes left out ...]\nhij"},
      {3, {"abc", "d", "e", "f", "g", "h"}, "abc\n[... 2 bytes left out ...]\nfgh"},
      {3, {"abcd", "efghijk", "l"}, "abc\n[... 6 bytes left out ...]\njkl"},
      {0, {"abc"}, "\n[... 3 bytes left out ...]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(kept(c.keep, c.pieces), c.expected) << c.pieces.size();
}

// The phrase is found exactly when a search of the whole text, decoded as
// UTF-8 with U+FFFD for what is ill-formed, finds it: on random bytes around
// planted and broken phrases, split at random.
TEST(PhraseWatch, FindsWhatTheWholeDecodedTextHoldsHoweverItIsSplit) {
  constexpr std::string_view phrase = "daemon: running";
  const std::vector<std::string> parts = {"daemon: running", "daemon: runnin", "Daemon: running", "daemon:running",
                                          "\xE2\x82", "\xF0\x9F", "\xC3\xA9", "\xFF", "\x80", "daemon: ", "running",
                                          "x", "\n"};
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 random(20261215);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) text += parts[random() % parts.size()];
    // In about a quarter of the rounds a lone lead byte lands anywhere, also inside a planted
    // phrase, which it then breaks.
    if (random() % 4 == 0 && !text.empty()) text.insert(random() % text.size(), std::string(1, char(0xE2)));
    PhraseWatch watch(phrase);
    for (std::size_t at = 0; at < text.size();) {
      // Pieces have 1 to 6 bytes and the phrase has 15, so a planted phrase always spans at least
      // three feeds.
      const std::size_t n = std::min<std::size_t>(text.size() - at, 1 + random() % 6);
      watch.feed(std::string_view(text).substr(at, n));
      at += n;
    }
    const bool whole = common::decode_utf8_lossy(text).find(phrase) != std::string::npos;
    ASSERT_EQ(watch.found(), whole) << testing::PrintToString(text);
  }
}

TEST(RunDeadlines, TheLimitHoldsWhileTheChildRunsAndTheGraceOnceItHasEnded) {
  using Clock = RunDeadlines::Clock;
  const Clock::time_point start{};
  RunLimits limits;
  limits.time_limit = 1000ms;
  limits.output_grace = 200ms;
  RunDeadlines deadlines(limits, start);
  EXPECT_EQ(deadlines.wait_budget(start + 400ms), 600ms);
  EXPECT_FALSE(deadlines.past_limit(start + 999ms));
  EXPECT_TRUE(deadlines.past_limit(start + 1000ms));
  // From here the grace counts instead of the limit: 500 ms + 200 ms ends at 700 ms, which leaves
  // 100 ms at 600 ms.
  deadlines.child_ended(start + 500ms);
  EXPECT_FALSE(deadlines.past_limit(start + 2000ms)) << "an ended child has no limit";
  EXPECT_EQ(deadlines.wait_budget(start + 600ms), 100ms);
  EXPECT_FALSE(deadlines.past_grace(start + 699ms));
  EXPECT_TRUE(deadlines.past_grace(start + 700ms));

  // Default limits set no time limit, and the missing budget is nullopt, not zero.
  RunDeadlines unlimited(RunLimits{}, start);
  EXPECT_EQ(unlimited.wait_budget(start + 1h), std::nullopt);
  EXPECT_FALSE(unlimited.past_limit(start + 1h));
}

TEST(RunDeadlines, ALimitIsToldInWholeSecondsWhereItIsSome) {
  EXPECT_EQ(describe_limit(30s), "still running after 30 s; ended");
  EXPECT_EQ(describe_limit(1500ms), "still running after 1500 ms; ended");
}

}  // namespace
}  // namespace harness
