/*
 * Turns a test runner's JSON events and JUnit XML into values that tests can query. Event text is
 * cut into lines, each parsed on its own, and the resulting list can be narrowed to one test or
 * folded into final outcomes. XML goes through a recursive-descent parser whose methods share one
 * cursor, at_, and throw on a fault; document() turns that into a reason and a byte offset.
 * Functions that return XmlElement pointers point into the tree they were given, so it must
 * outlive them unchanged.
 */
#include "support/reports.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test_support {

// A last line without a newline still counts, and a final newline adds no empty line: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

std::vector<Json> json_events(std::string_view text) {
  std::vector<Json> events;
  for (const std::string& line : lines_of(text)) {
    // The false turns off exceptions, so a bad line comes back as a discarded value. An empty line
    // is not JSON either and fails the test too.
    Json event = Json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) {
      ADD_FAILURE() << "not a JSON event: " << line;
      continue;
    }
    events.push_back(std::move(event));
  }
  return events;
}

std::vector<Json> json_events_among(std::string_view text) {
  std::vector<Json> events;
  for (const std::string& line : lines_of(text)) {
    Json event = Json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.is_object()) events.push_back(std::move(event));
  }
  return events;
}

std::vector<Json> events_of_test(const std::vector<Json>& events, std::string_view name) {
  std::vector<Json> own;
  for (const Json& event : events) {
    if (event.value("name", "") == name) own.push_back(event);
  }
  return own;
}

std::map<std::string, TestOutcome> test_outcomes(const std::vector<Json>& events) {
  std::map<std::string, TestOutcome> outcomes;
  for (const Json& event : events) {
    if (event.value("type", "") != "test") continue;
    const std::string kind = event.value("event", "");
    // Other kinds of test event are passed over. If a name closes twice, the later event replaces
    // the earlier.
    if (kind == "ok" || kind == "failed") {
      outcomes[event.value("name", "")] = {kind, event.value("message", ""), event.value("stdout", "")};
    }
  }
  return outcomes;
}

// Looks at direct children only, not at deeper descendants.
std::vector<const XmlElement*> XmlElement::all(std::string_view child) const {
  std::vector<const XmlElement*> found;
  for (const XmlElement& c : children) {
    if (c.name == child) found.push_back(&c);
  }
  return found;
}

namespace {

class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : text_(text) {}

  std::optional<XmlElement> document(std::string& why) {
    try {
      if (text_.starts_with("<?xml")) skip_past("?>");
      skip_space();
      XmlElement root = element();
      skip_space();
      if (at_ != text_.size()) fail("content after the root element");
      return root;
    } catch (const std::exception& error) {
      why = std::string(error.what()) + " at byte " + std::to_string(at_);
      return std::nullopt;
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }
  bool more() const { return at_ < text_.size(); }
  // The '\0' at the end of input lets callers compare without a bounds check, as it matches none
  // of the characters they look for.
  char peek() const { return more() ? text_[at_] : '\0'; }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++at_;
  }
  void skip_space() {
    while (more() && std::string_view(" \t\r\n").find(peek()) != std::string_view::npos) ++at_;
  }
  void skip_past(std::string_view end) {
    std::size_t found = text_.find(end, at_);
    if (found == std::string_view::npos) fail("unterminated markup");
    at_ = found + end.size();
  }
  static bool is_name_char(char c) {
    // The cast is needed because std::isalnum is undefined for negative values, which bytes from
    // 0x80 up can be.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_:-.").find(c) != std::string_view::npos;
  }
  std::string name() {
    std::size_t start = at_;
    while (more() && is_name_char(peek())) ++at_;
    if (start == at_) fail("expected a name");
    return std::string(text_.substr(start, at_ - start));
  }
  // Character data up to `stop`, entities decoded.
  std::string characters(char stop) {
    // Stops in front of `stop` without consuming it, and also returns at the end of input, so the
    // caller has to check which it was.
    std::string out;
    while (more() && peek() != stop) {
      char c = peek();
      if (c == '<') fail("raw '<' in character data");
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') fail("control character");
      if (c != '&') {
        out += c;
        ++at_;
        continue;
      }
      std::size_t semicolon = text_.find(';', at_);
      if (semicolon == std::string_view::npos) fail("unterminated entity");
      // For "&lt;" with '&' at 10, the semicolon is at 13: two characters from 11 give "lt", and
      // reading goes on at 14.
      out += entity(text_.substr(at_ + 1, semicolon - at_ - 1));
      at_ = semicolon + 1;
    }
    return out;
  }
  char entity(std::string_view name) {
    static const std::map<std::string_view, char> named = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    if (auto it = named.find(name); it != named.end()) return it->second;
    if (!name.starts_with("#") || name.size() < 2) fail("unknown entity '" + std::string(name) + "'");
    // "&#x41;" arrives as "#x41" and is read as "41" in base 16; "&#65;" is read as "65" in base
    // 10. Both give 'A'.
    const bool hex = name[1] == 'x';
    const unsigned long code = std::stoul(std::string(name.substr(hex ? 2 : 1)), nullptr, hex ? 16 : 10);
    // The result is a single char, while code points from 0x80 up take several bytes in UTF-8.
    if (code >= 0x80) fail("only ASCII character references are expected here");
    return static_cast<char>(code);
  }
  XmlElement element() {
    expect('<');
    XmlElement e;
    e.name = name();
    // Input that ends inside the tag leaves the loop through name(), which fails on '\0'.
    for (skip_space(); peek() != '>' && peek() != '/'; skip_space()) {
      std::string attribute = name();
      skip_space();
      expect('=');
      skip_space();
      char quote = peek();
      if (quote != '"' && quote != '\'') fail("unquoted attribute value");
      ++at_;
      std::string value = characters(quote);
      expect(quote);
      if (!e.attributes.emplace(attribute, value).second) fail("attribute given twice");
    }
    if (peek() == '/') {
      ++at_;
      expect('>');
      return e;
    }
    expect('>');
    while (true) {
      // Text around children is joined: "<a>x<b/>y</a>" gives the text "xy" and one child.
      e.text += characters('<');
      if (!more()) fail("unclosed element <" + e.name + ">");
      // Comments and end tags must be tested first, as anything else starting with '<' is read as
      // a child. A CDATA section therefore fails with "expected a name".
      if (text_.substr(at_, 4) == "<!--") {
        skip_past("-->");
      } else if (text_.substr(at_, 2) == "</") {
        at_ += 2;
        if (name() != e.name) fail("mismatched end tag for <" + e.name + ">");
        skip_space();
        expect('>');
        return e;
      } else {
        e.children.push_back(element());
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<XmlElement> parse_xml(std::string_view text, std::string& why) { return XmlReader(text).document(why); }

XmlElement read_junit(const std::filesystem::path& path) {
  // Binary mode keeps line ends as they are, so the reported byte offset matches the file. A file
  // that cannot be opened reads as empty text, which fails to parse.
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why;
  std::optional<XmlElement> root = parse_xml(text, why);
  if (!root) {
    ADD_FAILURE() << path << " is not well-formed XML: " << why << "\n" << text;
    return {};
  }
  return *root;
}

std::map<std::string, const XmlElement*> junit_cases(const XmlElement& root) {
  std::map<std::string, const XmlElement*> cases;
  EXPECT_EQ(root.name, "testsuites");
  for (const XmlElement* suite : root.all("testsuite")) {
    // A name used in two suites keeps only the later case. A case without a name attribute makes
    // at() throw.
    for (const XmlElement* c : suite->all("testcase")) cases[c->attributes.at("name")] = c;
  }
  return cases;
}

}  // namespace test_support
