#pragma once

// Readers of the runner's reports, for the suites that check them: the JSON
// events (one object per line) and the JUnit document, which is read the
// strict way a CI server reads it.

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

using Json = nlohmann::json;

// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(std::string_view text);

// The events of a report that the runner alone wrote: every line must be a
// JSON object, and one that is not fails the calling test (and is left out).
std::vector<Json> json_events(std::string_view text);
// The events among other lines, as on a standard output shared with the
// daemons: whatever is not a JSON object is passed over.
std::vector<Json> json_events_among(std::string_view text);
// The events about the test `name`, in order.
std::vector<Json> events_of_test(const std::vector<Json>& events, std::string_view name);

// How a test ended, from its closing event.
struct TestOutcome {
  std::string event;    // "ok" or "failed"
  std::string message;  // the failure's message
  std::string output;   // "stdout": the captured output, with the failure report
};
// Every test that ended, by name.
std::map<std::string, TestOutcome> test_outcomes(const std::vector<Json>& events);

// An element of an XML document, its text and children.
struct XmlElement {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;
  std::vector<XmlElement> children;

  // The children named `child`, in order.
  std::vector<const XmlElement*> all(std::string_view child) const;
};

// Reads well-formed XML 1.0 the way a CI server does: one root, matched
// tags, quoted attributes, known entities, no raw '<' or '&' in text and no
// control characters. nullopt, and in `why` the reason with its place,
// otherwise.
std::optional<XmlElement> parse_xml(std::string_view text, std::string& why);

// The JUnit document in `path`; one that is not well-formed fails the
// calling test (and gives an empty element).
XmlElement read_junit(const std::filesystem::path& path);
// The <testcase> elements of every <testsuite>, by name.
std::map<std::string, const XmlElement*> junit_cases(const XmlElement& root);

}  // namespace test_support
