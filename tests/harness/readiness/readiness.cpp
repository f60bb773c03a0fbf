#include "harness/readiness/readiness.hpp"

#include "harness/readiness/readiness_nesting.hpp"
#include "harness/readiness/readiness_tokens.hpp"

// The readiness file reader is our own single pass over the bytes rather than a
// general JSON library: the content rules are stricter than what libraries do
// by default (no byte-order mark skipped, lone surrogate escapes accepted, the
// last of repeated names wins, digits only for the pid), and one pass that
// validates while it looks for the member keeps every rule in one place.
// The pass pulls its bytes a piece at a time and never looks back, so a file
// is judged in fixed memory whatever its size; nesting is tracked on a bit
// stack of bounded depth, never on the call stack. This file holds the
// grammar's structure; the tokens and the cursor they are read from are in
// readiness_tokens.hpp.

namespace harness {
namespace {

using readiness_parser::Cursor;
using readiness_parser::is_digit;
using readiness_parser::NameMatch;
using readiness_parser::NestingStack;
using readiness_parser::NumberToken;
using readiness_parser::number_token;
using readiness_parser::string_rest;

template <bool Pieces>
class Scanner {
 public:
  Scanner(std::string_view first, ChunkSource* more) : in_(first, more) {}

  // The whole text as one readiness file: an object, then only whitespace.
  std::optional<Pid> file_pid() {
    in_.skip_whitespace();
    if (!in_.consume('{')) return std::nullopt;
    std::optional<Pid> pid;
    in_.skip_whitespace();
    if (!in_.consume('}')) {
      do {
        in_.skip_whitespace();
        NameMatch name("pid");
        if (!in_.consume('"') || !string_rest(in_, &name)) return std::nullopt;
        in_.skip_whitespace();
        if (!in_.consume(':')) return std::nullopt;
        in_.skip_whitespace();
        // Every later "pid" replaces what an earlier one gave, invalid or not.
        if (name.matches() ? !pid_value(pid) : !value()) return std::nullopt;
        in_.skip_whitespace();
      } while (in_.consume(','));
      if (!in_.consume('}')) return std::nullopt;
    }
    in_.skip_whitespace();
    if (in_.more()) return std::nullopt;
    return pid;
  }

 private:
  // The value of a "pid" member: a number is read for its value, anything
  // else is validated and gives no pid.
  bool pid_value(std::optional<Pid>& pid) {
    pid.reset();
    if (!in_.more() || (in_.peek() != '-' && !is_digit(in_.peek()))) return value();
    NumberToken number;
    if (!number_token(in_, number)) return false;
    // Narrowing keeps the low 32 bits: 2^32 + 7 names pid 7.
    if (number.digits_only && !number.overflow) pid = static_cast<Pid>(number.value);
    return true;
  }

  // Any JSON value. Only a container needs the nesting stack.
  bool value() {
    in_.skip_whitespace();
    if (!in_.more()) return false;
    return in_.peek() == '{' || in_.peek() == '[' ? nested_value() : scalar_value();
  }

  // A string, number or literal, from its first byte.
  bool scalar_value() {
    switch (in_.peek()) {
      case '"':
        in_.skip();
        return string_rest(in_, nullptr);
      case 't':
        return in_.literal("true");
      case 'f':
        return in_.literal("false");
      case 'n':
        return in_.literal("null");
      default: {
        NumberToken number;
        return number_token(in_, number);
      }
    }
  }

  // An array or object, from its opening bracket, with all it holds.
  bool nested_value() {
    NestingStack open;
    for (;;) {
      in_.skip_whitespace();
      if (!in_.more()) return false;
      switch (in_.peek()) {
        case '{':
          in_.skip();
          if (!open.push(true)) return false;
          in_.skip_whitespace();
          if (in_.consume('}')) {
            open.pop();
            break;
          }
          if (!member_name()) return false;
          continue;  // the member's value
        case '[':
          in_.skip();
          if (!open.push(false)) return false;
          in_.skip_whitespace();
          if (in_.consume(']')) {
            open.pop();
            break;
          }
          continue;  // the first element
        default:
          if (!scalar_value()) return false;
          break;
      }
      if (!close_completed(open)) return false;
      if (open.empty()) return true;
    }
  }

  // A value is complete: closes what it completes, up to the next element
  // (past its comma, and for an object its name) or until nothing is open.
  bool close_completed(NestingStack& open) {
    for (;;) {
      if (open.empty()) return true;
      in_.skip_whitespace();
      if (in_.consume(',')) return !open.top_is_object() || member_name();
      if (!in_.consume(open.top_is_object() ? '}' : ']')) return false;
      open.pop();
    }
  }

  // A member's name and its colon, from before the opening quote.
  bool member_name() {
    in_.skip_whitespace();
    if (!in_.consume('"') || !string_rest(in_, nullptr)) return false;
    in_.skip_whitespace();
    return in_.consume(':');
  }

  Cursor<Pieces> in_;
};

}  // namespace

std::optional<Pid> parse_ready_pid(std::string_view text) noexcept { return Scanner<false>(text, nullptr).file_pid(); }

std::optional<Pid> parse_ready_pid(ChunkSource& chunks) noexcept { return Scanner<true>({}, &chunks).file_pid(); }

}  // namespace harness
