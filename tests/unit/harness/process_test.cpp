// The process layer where it is the same on every platform, on the real
// child of each platform's suite (process_suite.hpp).

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "harness/process/process.hpp"
#include "process_suite.hpp"

namespace harness {
namespace {

TEST(RunToCompletion, KeepsBothEndsOfAFloodAndShowsEveryByteAsItArrives) {
  constexpr std::size_t size = 1 << 20;
  constexpr std::size_t keep = 1000;
  RunLimits limits;
  limits.keep = keep;
  std::size_t seen = 0;
  bool in_order = true;
  limits.on_stdout = [&](std::string_view piece) {
    for (const char c : piece) in_order = in_order && c == static_cast<char>('a' + seen++ % 26);
  };
  const Flood flood = flooding_child(size);
  const auto result = run_to_completion(flood.command, limits);
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(seen, size);
  EXPECT_TRUE(in_order);
  const std::string marker = "\n[... " + std::to_string(size - 2 * keep) + " bytes left out ...]\n";
  EXPECT_EQ(result->out, flood.out.substr(0, keep) + marker + flood.out.substr(size - keep));
  EXPECT_EQ(result->err, flood.err.substr(0, keep) + marker + flood.err.substr(size - keep));
}

}  // namespace
}  // namespace harness
