/*
 * Turns a look at a readiness file into one line for a person, escaping the file's own bytes so
 * that they cannot break the line.
 */
#include "harness/readiness/readiness_look.hpp"

#include <cstdio>

namespace harness {

namespace {

// The bytes as one line of ASCII: what is not printable shown as \xNN.
std::string shown(const std::string& bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    // The backslash is escaped too, so an escape in the output always stands for one byte: a
    // newline gives \x0a, a backslash in the file \x5c.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

std::string describe_look(const ReadinessLook& look) {
  switch (look.kind) {
    case ReadinessLook::Kind::missing:
      return "missing";
    case ReadinessLook::Kind::not_regular:
      return "not a regular file";
    case ReadinessLook::Kind::unreadable:
      return "cannot be read: " + look.error;
    case ReadinessLook::Kind::read:
      break;
  }
  if (look.pid) return "names pid " + std::to_string(*look.pid);
  if (look.start.empty()) return "present but empty";
  return "present but names no pid (it begins: " + shown(look.start) + ")";
}

}  // namespace harness
