// What a readiness file's content names, read from a whole text, from the same
// text handed over in pieces, and from a file, alike.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "harness/readiness/readiness.hpp"
#include "support/temp_dir.hpp"

namespace {

using harness::Pid;
using namespace std::string_literals;

// One text and the pid it must name. The text is a std::string, not a char pointer, because some
// cases contain NUL bytes.
struct ContentCase {
  const char* what;
  std::string text;
  std::optional<Pid> pid;
};

// The expected result of a text that names no pid, which differs from naming pid 0.
const std::optional<Pid> no_pid;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Arrays and objects mixed, depth levels deep; with `wrong_closer`, one
// bracket halfway out closes the other kind.
std::string mixed_nesting(std::size_t depth, bool wrong_closer) {
  // The kinds follow no simple alternation, so a parser has to remember each level. Levels 0 and 1
  // are objects, 2 and 3 arrays: depth 4 gives {"a":{"a":[[0]]}}.
  const auto is_object = [](std::size_t level) { return level % 3 == 1 || level % 7 == 0; };
  std::string text;
  for (std::size_t level = 0; level < depth; ++level) text += is_object(level) ? R"({"a":)" : "[";
  text += "0";
  // The test comes before the decrement, so the body sees depth - 1 down to 0 and the unsigned
  // counter is never used after wrapping.
  for (std::size_t level = depth; level-- > 0;) {
    // The inequality flips the closer at one level only. With depth 4 that is level 2, an array
    // closed by a brace: {"a":{"a":[[0]}}}. The number of closers is still right, so a parser that
    // only counts depth would accept it.
    text += is_object(level) != (wrong_closer && level == depth / 2) ? '}' : ']';
  }
  return text;
}

// `token` placed so that its first `before_border` bytes end the file's first
// read chunk and the rest begins the next: `head`, then `fill` up to that
// point, then `token` and `tail`.
std::string across_read_border(std::string_view head, char fill, std::string_view token, std::size_t before_border,
                               std::string_view tail) {
  std::string text(head);
  // The fill ends `before_border` bytes short of the chunk's end. `head` and those bytes must fit
  // in one chunk together, or the unsigned subtraction wraps. With a head of one byte and 10 bytes
  // before the border, the fill is the chunk size less 11, and the token starts 10 bytes before
  // the border.
  text.append(harness::ready_read_chunk - before_border - head.size(), fill);
  return text.append(token).append(tail);
}

// The text handed over `piece` bytes at a time.
class Pieces final : public harness::ChunkSource {
 public:
  // Keeps a view, not a copy: the text must outlive this object. A piece of 0 would give nothing
  // but empty chunks.
  Pieces(std::string_view text, std::size_t piece) : rest_(text), piece_(piece) {}

  std::string_view next_chunk() noexcept override {
    // substr stops at the end of the text, so the last chunk may be shorter: 5 bytes in pieces of
    // 2 come as 2, 2 and 1. After that each call gives an empty chunk.
    const std::string_view chunk = rest_.substr(0, piece_);
    rest_.remove_prefix(chunk.size());
    return chunk;
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

// Reading uses up the source, so each call makes a fresh one.
std::optional<Pid> parse_in_pieces(std::string_view text, std::size_t piece) {
  Pieces pieces(text, piece);
  return harness::parse_ready_pid(pieces);
}

// The expectations fix these rules: the last top-level "pid" decides, even when it is invalid and
// an earlier one was not; its value must be a plain unsigned integer below 2^64 and is then cut to
// 32 bits, so 4294967303 (2^32 + 7) names 7; and a fault anywhere in the text, even after the pid,
// means no pid. Texts with a raw NUL carry the s suffix, since a plain literal would be cut at
// that byte. At the nesting limit the outer object is not counted: max_ready_nesting arrays inside
// it still pass, one more does not.
const ContentCase content_cases[] = {
    {"simplest", R"({"pid":812})", 812},
    {"with a final line end", "{\"pid\": 812}\n", 812},
    {"whitespace everywhere", " \t\r\n{ \t\r\n\"pid\" \t\r\n: \t\r\n812 \t\r\n} \t\r\n", 812},
    {"further members of every type",
     R"({"a": [1, {"pid": 5}], "b": {"c": null}, "pid": 812, "d": "x", "e": true, "f": false, "g": -1.5e3, "h": []})",
     812},
    {"two pids: the last counts", R"({"pid": 11, "pid": 22})", 22},
    {"two pids: an invalid last one", R"({"pid": 11, "pid": null})", no_pid},
    {"two pids: an invalid first one", R"({"pid": "x", "pid": 22})", 22},
    {"two pids: an out-of-range last one", R"({"pid": 11, "pid": 18446744073709551616})", no_pid},

    {"0", R"({"pid": 0})", 0},
    {"2^32 - 1", R"({"pid": 4294967295})", 4294967295u},
    {"2^32 narrows to 0", R"({"pid": 4294967296})", 0},
    {"2^32 + 7 narrows to 7", R"({"pid": 4294967303})", 7},
    {"2^64 - 1 narrows to 2^32 - 1", R"({"pid": 18446744073709551615})", 4294967295u},
    {"2^64", R"({"pid": 18446744073709551616})", no_pid},
    {"far beyond 2^64", R"({"pid": 1844674407370955161500})", no_pid},
    {"negative", R"({"pid": -5})", no_pid},
    {"minus zero", R"({"pid": -0})", no_pid},
    {"fraction", R"({"pid": 7.0})", no_pid},
    {"exponent", R"({"pid": 1e3})", no_pid},
    {"capital exponent", R"({"pid": 1E3})", no_pid},
    {"leading zero", R"({"pid": 0812})", no_pid},
    {"string of digits", R"({"pid": "812"})", no_pid},
    {"null", R"({"pid": null})", no_pid},
    {"true", R"({"pid": true})", no_pid},
    {"false", R"({"pid": false})", no_pid},
    {"array", R"({"pid": [812]})", no_pid},
    {"object", R"({"pid": {"pid": 812}})", no_pid},

    {"empty object", "{}", no_pid},
    {"name in another letter case", R"({"PID": 812, "Pid": 812})", no_pid},
    {"name with a trailing space", R"({"pid ": 812})", no_pid},
    {"escaped name", R"({"p\u0069d": 812})", 812},
    {"name escaped throughout", R"({"\u0070\u0069\u0064": 812})", 812},
    {"name with an escaped NUL", R"({"pid\u0000": 812})", no_pid},
    {"pid only in a nested object", R"({"a": {"pid": 812}})", no_pid},
    {"pid only in a nested array", R"({"a": [{"pid": 812}]})", no_pid},
    {"array at the top", R"([{"pid": 812}])", no_pid},
    {"number at the top", "812", no_pid},
    {"string at the top", R"("pid")", no_pid},
    {"true at the top", "true", no_pid},
    {"false at the top", "false", no_pid},
    {"null at the top", "null", no_pid},

    {"empty", "", no_pid},
    {"whitespace only", " \t\r\n", no_pid},
    {"byte-order mark first", "\xEF\xBB\xBF{\"pid\": 812}", no_pid},
    {"a second object after", R"({"pid": 812}{"pid": 812})", no_pid},
    {"a comma after", R"({"pid": 812},)", no_pid},
    {"a NUL after", "{\"pid\": 812}\0"s, no_pid},
    {"a form feed after", "{\"pid\": 812}\f", no_pid},
    {"a vertical tab before", "\v{\"pid\": 812}", no_pid},
    {"a no-break space after", "{\"pid\": 812}\xC2\xA0", no_pid},
    {"trailing comma in the object", R"({"pid": 812,})", no_pid},
    {"cut short after the value", R"({"pid": 812)", no_pid},

    {"multi-byte UTF-8 elsewhere", "{\"\xC3\xA9\": \"\xE2\x82\xAC \xF0\x9D\x84\x9E\", \"pid\": 812}", 812},
    {"lone high surrogate escape elsewhere", R"({"pid": 812, "x": "\ud800"})", 812},
    {"lone low surrogate escape in a name", R"({"\uDFAA": 0, "pid": 812})", 812},
    {"surrogate pair escape elsewhere", R"({"pid": 812, "x": "\ud834\udd1e"})", 812},
    {"invalid byte in another member", "{\"pid\": 812, \"x\": \"\xFF\"}", no_pid},
    {"overlong encoding", "{\"pid\": 812, \"x\": \"\xC0\xAF\"}", no_pid},
    {"encoded surrogate", "{\"pid\": 812, \"x\": \"\xED\xA0\x80\"}", no_pid},
    {"above U+10FFFF", "{\"pid\": 812, \"x\": \"\xF4\x90\x80\x80\"}", no_pid},
    {"truncated sequence", "{\"pid\": 812, \"x\": \"\xE2\x82\"}", no_pid},
    {"invalid byte after the object", "{\"pid\": 812}\x80", no_pid},
    {"invalid byte in a name", "{\"pid\xFF\": 812, \"pid\": 812}", no_pid},
    {"raw tab in a string", "{\"pid\": 812, \"x\": \"a\tb\"}", no_pid},
    {"raw NUL in a string", "{\"pid\": 812, \"x\": \"a\0b\"}"s, no_pid},
    {"unknown escape", R"({"pid": 812, "x": "\x41"})", no_pid},
    {"short unicode escape", R"({"pid": 812, "x": "\u12"})", no_pid},
    {"leading zero elsewhere", R"({"pid": 812, "x": 01})", no_pid},
    {"bare fraction elsewhere", R"({"pid": 812, "x": 1.})", no_pid},

    {"deep nesting elsewhere", R"({"pid": 812, "x": )" + nested_arrays(100000) + "}", 812},
    {"deep nesting left open", R"({"pid": 812, "x": )" + std::string(100000, '[') + "}", no_pid},
    {"deep objects elsewhere",
     [] {
       std::string text = R"({"pid": 812, "x": )";
       for (int i = 0; i < 100000; ++i) text += R"({"a":)";
       // The innermost value is 0, followed by one brace for each object opened in the loop and a
       // last one for the outer object.
       text += "0" + std::string(100000, '}') + "}";
       return text;
     }(),
     812},
    {"deep mixed nesting elsewhere", R"({"pid": 812, "x": )" + mixed_nesting(100000, false) + "}", 812},
    {"deep mixed nesting closed by the wrong kind", R"({"pid": 812, "x": )" + mixed_nesting(100000, true) + "}",
     no_pid},
    {"nesting at the limit", R"({"pid": 812, "x": )" + nested_arrays(harness::max_ready_nesting) + "}", 812},
    {"nesting past the limit", R"({"pid": 812, "x": )" + nested_arrays(harness::max_ready_nesting + 1) + "}", no_pid},

    // Where the file's reads split the text.
    {"a 3-byte character across the read border",
     across_read_border(R"({"x": ")", 'a', "\xE2\x82\xAC", 1, R"(", "pid": 812})"), 812},
    {"a 4-byte character across the read border",
     across_read_border(R"({"x": ")", 'a', "\xF0\x9D\x84\x9E", 2, R"(", "pid": 812})"), 812},
    {"a character cut short at the read border",
     across_read_border(R"({"pid": 812, "x": ")", 'a', "\xE2\x82", 2, R"("})"), no_pid},
    {"the pid's digits across the read border",
     across_read_border("{", ' ', R"("pid": 4294967303})", 10, ""), 7},
    {"an escape in the name across the read border",
     across_read_border("{", ' ', R"("p\u0069d": 812})", 5, ""), 812},
    {"a literal across the read border", across_read_border(R"({"pid": 812, "x": )", ' ', "true}", 2, ""), 812},
    {"whitespace across the read border", across_read_border(R"({"pid": 812})", ' ', " \n", 1, ""), 812},
    {"a NUL just past the read border", across_read_border(R"({"pid": 812})", ' ', "\0"s, 0, ""), no_pid},
};

// Three routes must agree on each case: the whole text, a file, and a source of small pieces. A
// difference between them points at state lost between chunks rather than at a wrong rule.
TEST(ReadinessFileContent, NamesThePidItsRulesGive) {
  test_support::TempDir dir;
  for (const ContentCase& c : content_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(harness::parse_ready_pid(c.text), c.pid);
    // Each case writes the same file name anew, and the file is read in chunks of ready_read_chunk
    // bytes, which is where the read border cases above take effect.
    EXPECT_EQ(harness::read_ready_pid(dir.write("brain.ready", c.text)), c.pid);
    // Splitting a text anywhere, down to single bytes, changes nothing.
    for (const std::size_t piece : {1, 2, 3, 5, 4096}) {
      // Pieces of one byte put a border at every position, inside escapes, numbers and multi-byte
      // characters too; the larger sizes mix whole and split tokens.
      EXPECT_EQ(parse_in_pieces(c.text, piece), c.pid) << "in pieces of " << piece;
    }
  }
}

// A file caught in the middle of a write is some prefix of the whole.
TEST(ReadinessFileContent, NoCutShortTextNamesAPid) {
  // The text has an array, a nested object, a two-byte character, an escape, a long number and a
  // literal, so that cuts fall inside each of them. Members follow the pid, so many cuts already
  // hold its complete value and must still be refused because the object is open.
  const std::string whole = "{\"generation\": [1, {\"a\": \"\xC3\xA9\\u0041\"}], \"pid\": 4294967303, \"x\": null}\n";
  // Shows that the whole text does name a pid (2^32 + 7 becomes 7), so that an empty result below
  // comes from the cut and not from a fault in the text.
  ASSERT_EQ(harness::parse_ready_pid(whole), Pid{7});
  // The longest cut lacks both the line end and the closing brace. One byte more would leave out
  // only the line end, and that text is a complete object which rightly names 7.
  for (std::size_t length = 0; length + 1 < whole.size(); ++length) {
    const std::string_view cut = std::string_view(whole).substr(0, length);
    EXPECT_EQ(harness::parse_ready_pid(cut), no_pid) << "first " << length << " bytes";
    // Fed byte by byte, the end of the input arrives as an empty chunk after the last byte, so an
    // unfinished token must be noticed there too.
    EXPECT_EQ(parse_in_pieces(cut, 1), no_pid) << "first " << length << " bytes in single bytes";
  }
}

}  // namespace
