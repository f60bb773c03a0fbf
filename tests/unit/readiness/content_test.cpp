// What a breadcrumb's content names, read from text and from a file alike.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "harness/readiness.hpp"
#include "temp_dir.hpp"

namespace {

using harness::Pid;
using namespace std::string_literals;

struct ContentCase {
  const char* what;
  std::string text;
  std::optional<Pid> pid;
};

const std::optional<Pid> no_pid;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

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
       text += "0" + std::string(100000, '}') + "}";
       return text;
     }(),
     812},
};

TEST(BreadcrumbContent, NamesThePidItsRulesGive) {
  readiness_test::TempDir dir;
  for (const ContentCase& c : content_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(harness::parse_ready_pid(c.text), c.pid);
    EXPECT_EQ(harness::read_ready_pid(dir.write("brain.ready", c.text)), c.pid);
  }
}

// A file caught in the middle of a write is some prefix of the whole.
TEST(BreadcrumbContent, NoCutShortTextNamesAPid) {
  const std::string whole = "{\"generation\": [1, {\"a\": \"\xC3\xA9\\u0041\"}], \"pid\": 4294967303, \"x\": null}\n";
  ASSERT_EQ(harness::parse_ready_pid(whole), Pid{7});
  for (std::size_t length = 0; length + 1 < whole.size(); ++length) {
    EXPECT_EQ(harness::parse_ready_pid(std::string_view(whole).substr(0, length)), no_pid) << "first " << length << " bytes";
  }
}

}  // namespace
