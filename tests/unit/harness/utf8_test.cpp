#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/daemon.hpp"

namespace harness {
namespace {

constexpr const char* fffd = "\xEF\xBF\xBD";

std::string replaced(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += fffd;
  return text;
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"daemon: running", "daemon: running"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xFF", replaced(1)},
      {"\x80\xBF", replaced(2)},
      // A broken sequence never swallows the byte that broke it.
      {"\xC3" "d", replaced(1) + "d"},
      {"\xF0\x9F\x98" "x", replaced(1) + "x"},
      {"\xE2\x82", replaced(1)},
      // Overlong forms, surrogates and values past U+10FFFF: each byte on its own.
      {"\xC0\xAF", replaced(2)},
      {"\xE0\x80\x80", replaced(3)},
      {"\xED\xA0\x80", replaced(3)},
      {"\xF4\x90\x80\x80", replaced(4)},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected);
  }
}

}  // namespace
}  // namespace harness
