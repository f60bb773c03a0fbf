#include "harness/readiness.hpp"

#include <cstring>
#include <limits>
#include <string>

// The breadcrumb reader is our own single pass over the bytes rather than a
// general JSON library: the content rules are stricter than what libraries do
// by default (no byte-order mark skipped, lone surrogate escapes accepted, the
// last of repeated names wins, digits only for the pid), and one pass that
// validates while it looks for the member keeps every rule in one place.
// Nesting is tracked on an explicit stack, so depth costs memory, never the
// call stack.

namespace harness {
namespace {

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr bool is_hex_digit(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr unsigned hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Compares a string's decoded content with a wanted name while it is scanned,
// so no decoded copy is made.
class NameMatch {
 public:
  explicit NameMatch(std::string_view wanted) : wanted_(wanted) {}

  void feed(unsigned char decoded_byte) {
    if (equal_ && matched_ < wanted_.size() && static_cast<unsigned char>(wanted_[matched_]) == decoded_byte) {
      ++matched_;
    } else {
      equal_ = false;
    }
  }
  // Any character outside ASCII; the wanted names are ASCII.
  void feed_non_ascii() { equal_ = false; }
  bool matches() const { return equal_ && matched_ == wanted_.size(); }

 private:
  std::string_view wanted_;
  std::size_t matched_ = 0;
  bool equal_ = true;
};

struct NumberToken {
  bool digits_only = true;  // no minus sign, fraction or exponent
  bool overflow = false;    // beyond 2^64 - 1
  std::uint64_t value = 0;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : at_(reinterpret_cast<const unsigned char*>(text.data())), end_(at_ + text.size()) {}

  // The whole text as one breadcrumb: an object, then only whitespace.
  std::optional<Pid> breadcrumb_pid() {
    skip_whitespace();
    if (!consume('{')) return std::nullopt;
    std::optional<Pid> pid;
    skip_whitespace();
    if (!consume('}')) {
      do {
        skip_whitespace();
        NameMatch name("pid");
        if (!consume('"') || !string_rest(&name)) return std::nullopt;
        skip_whitespace();
        if (!consume(':')) return std::nullopt;
        skip_whitespace();
        // Every later "pid" replaces what an earlier one gave, invalid or not.
        if (name.matches() ? !pid_value(pid) : !value()) return std::nullopt;
        skip_whitespace();
      } while (consume(','));
      if (!consume('}')) return std::nullopt;
    }
    skip_whitespace();
    if (at_ != end_) return std::nullopt;
    return pid;
  }

 private:
  void skip_whitespace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool consume(unsigned char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0) {
      return false;
    }
    at_ += word.size();
    return true;
  }

  // The value of a "pid" member: a number is read for its value, anything
  // else is validated and gives no pid.
  bool pid_value(std::optional<Pid>& pid) {
    pid.reset();
    if (at_ == end_ || (*at_ != '-' && !is_digit(*at_))) return value();
    NumberToken number;
    if (!number_token(number)) return false;
    // Narrowing keeps the low 32 bits: 2^32 + 7 names pid 7.
    if (number.digits_only && !number.overflow) pid = static_cast<Pid>(number.value);
    return true;
  }

  // Any JSON value. Open containers are kept on `closers`, so nesting depth
  // is limited by memory only.
  bool value() {
    std::string closers;
    for (;;) {
      skip_whitespace();
      if (at_ == end_) return false;
      switch (*at_) {
        case '{':
          ++at_;
          skip_whitespace();
          if (consume('}')) break;
          closers.push_back('}');
          if (!member_name()) return false;
          continue;  // the member's value
        case '[':
          ++at_;
          skip_whitespace();
          if (consume(']')) break;
          closers.push_back(']');
          continue;  // the first element
        case '"':
          ++at_;
          if (!string_rest(nullptr)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default: {
          NumberToken number;
          if (!number_token(number)) return false;
          break;
        }
      }
      // A value is complete: close what it completes, up to the next element.
      for (;;) {
        if (closers.empty()) return true;
        skip_whitespace();
        if (consume(',')) {
          if (closers.back() == '}' && !member_name()) return false;
          break;
        }
        if (!consume(static_cast<unsigned char>(closers.back()))) return false;
        closers.pop_back();
      }
    }
  }

  // A member's name and its colon, from before the opening quote.
  bool member_name() {
    skip_whitespace();
    if (!consume('"') || !string_rest(nullptr)) return false;
    skip_whitespace();
    return consume(':');
  }

  // The rest of a string after its opening quote, through the closing quote.
  bool string_rest(NameMatch* name) {
    while (at_ != end_) {
      const unsigned char c = *at_;
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(name)) return false;
      } else if (c < 0x80) {
        if (name) name->feed(c);
        ++at_;
      } else {
        if (!utf8_sequence()) return false;
        if (name) name->feed_non_ascii();
      }
    }
    return false;
  }

  // One escape, from its backslash. A \u escape of a lone surrogate is valid
  // by the grammar and accepted; it never decodes to anything ASCII.
  bool escape(NameMatch* name) {
    ++at_;
    if (at_ == end_) return false;
    unsigned char decoded = 0;
    switch (*at_++) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': {
        if (end_ - at_ < 4) return false;
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
          if (!is_hex_digit(at_[i])) return false;
          code = code * 16 + hex_value(at_[i]);
        }
        at_ += 4;
        if (name) {
          if (code < 0x80) {
            name->feed(static_cast<unsigned char>(code));
          } else {
            name->feed_non_ascii();
          }
        }
        return true;
      }
      default:
        return false;
    }
    if (name) name->feed(decoded);
    return true;
  }

  // One UTF-8 encoded character of two to four bytes, by RFC 3629: no
  // overlong forms, no surrogates, nothing above U+10FFFF.
  bool utf8_sequence() {
    const unsigned char lead = *at_;
    std::ptrdiff_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if (lead == 0xED) {
      length = 3;
      high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      length = 3;
    } else if (lead == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      high = 0x8F;
    } else {
      return false;
    }
    if (end_ - at_ < length) return false;
    if (at_[1] < low || at_[1] > high) return false;
    for (std::ptrdiff_t i = 2; i < length; ++i) {
      if ((at_[i] & 0xC0) != 0x80) return false;
    }
    at_ += length;
    return true;
  }

  // A number by the grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool number_token(NumberToken& number) {
    if (consume('-')) number.digits_only = false;
    if (at_ == end_ || !is_digit(*at_)) return false;
    if (*at_ == '0') {
      ++at_;
    } else {
      constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      while (at_ != end_ && is_digit(*at_)) {
        const unsigned digit = *at_++ - '0';
        if (number.overflow || number.value > (max - digit) / 10) {
          number.overflow = true;
        } else {
          number.value = number.value * 10 + digit;
        }
      }
    }
    if (consume('.')) {
      number.digits_only = false;
      if (!skip_digits()) return false;
    }
    if (consume('e') || consume('E')) {
      number.digits_only = false;
      if (!consume('+')) consume('-');
      if (!skip_digits()) return false;
    }
    return true;
  }

  // One or more digits.
  bool skip_digits() {
    const unsigned char* const first = at_;
    while (at_ != end_ && is_digit(*at_)) ++at_;
    return at_ != first;
  }

  const unsigned char* at_;
  const unsigned char* const end_;
};

}  // namespace

std::optional<Pid> parse_ready_pid(std::string_view text) { return Scanner(text).breadcrumb_pid(); }

}  // namespace harness
