#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"

namespace common {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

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
      {"\xEF\xBF\xBD", fffd},  // a real U+FFFD stays one
      {"\xFF", replaced(1)},
      {"\x80\xBF", replaced(2)},
      // A broken sequence never swallows the byte that broke it.
      {"\xE2\x82\x41\xF0\x9F\x98", replaced(1) + "A" + replaced(1)},
      {"\xC3" "d", replaced(1) + "d"},
      {"\xF0\x9F\x98" "x", replaced(1) + "x"},
      {"\xE2\x82", replaced(1)},
      {"\xF4\x8F\xBF", replaced(1)},
      // Overlong forms, surrogates and values past U+10FFFF: each byte on its own.
      {"\xC0\xAF", replaced(2)},
      {"\xE0\x80\x80", replaced(3)},
      {"\xED\xA0\x80", replaced(3)},
      {"\xF4\x90\x80\x80", replaced(4)},
      {"\xF5\x80", replaced(2)},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected) << testing::PrintToString(c.bytes);
  }
}

// Every scalar value survives its own encoding, and nothing else decodes to it.
TEST(DecodeUtf8At, EveryScalarValueRoundTrips) {
  for (char32_t code = 0; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    std::string encoded;
    append_utf8(encoded, code);
    std::size_t at = 0;
    ASSERT_EQ(decode_utf8_at(encoded, at), code);
    ASSERT_EQ(at, encoded.size());
  }
}

TEST(DecodeUtf8At, AdvancesPastTheMaximalSubpart) {
  const std::string text = "\xE2\x82\x41\xF0\x9F\x98";
  std::size_t at = 0;
  EXPECT_EQ(decode_utf8_at(text, at), replacement_character);
  EXPECT_EQ(at, 2u);
  EXPECT_EQ(decode_utf8_at(text, at), U'A');
  EXPECT_EQ(decode_utf8_at(text, at), replacement_character);
  EXPECT_EQ(at, text.size());
}

TEST(PathUtf8, NonAsciiNamesRoundTrip) {
  for (const std::string name : {"plain", "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80.ready"}) {
    EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name);
  }
  EXPECT_EQ(path_from_utf8("caf\xC3\xA9").filename(), std::filesystem::path(u8"caf\u00E9"));
}

// What Linux keeps of a thread's name: 15 bytes, never half a character.
TEST(Utf8Prefix, ThreadNamesAreCutAtACharacterBoundary) {
  struct Row {
    std::string_view name;
    std::string_view expected;
  };
  const std::vector<Row> table = {
      {"short", "short"},
      {"exactly_15_byte", "exactly_15_byte"},
      {"broker_survives_brain_kill_and_respawns_it", "broker_survives"},
      // A two-byte character straddling byte 15 is left out whole.
      {"fourteen_bytes\xc3\xa9s", "fourteen_bytes"},
  };
  for (const Row& row : table) EXPECT_EQ(utf8_prefix(row.name, 15), row.expected);
}

}  // namespace
}  // namespace common
