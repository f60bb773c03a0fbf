#include "harness/readiness.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

// The readiness file reader is our own single pass over the bytes rather than a
// general JSON library: the content rules are stricter than what libraries do
// by default (no byte-order mark skipped, lone surrogate escapes accepted, the
// last of repeated names wins, digits only for the pid), and one pass that
// validates while it looks for the member keeps every rule in one place.
// The pass pulls its bytes a piece at a time and never looks back, so a file
// is judged in fixed memory whatever its size; nesting is tracked on a bit
// stack of bounded depth, never on the call stack.

namespace harness {
namespace {

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr bool is_whitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

// The open containers, one bit each (set: an object), at most
// max_ready_nesting deep. Shallow nesting stays in the object itself; deeper
// levels take memory as they come, never more than max_ready_nesting bits.
class NestingStack {
 public:
  NestingStack() = default;
  NestingStack(const NestingStack&) = delete;
  NestingStack& operator=(const NestingStack&) = delete;

  bool empty() const { return depth_ == 0; }
  bool top_is_object() const { return (words_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }
  void pop() { --depth_; }

  // False when the nesting limit is reached or no memory is left for it.
  bool push(bool object) {
    if (depth_ == capacity_ && !grow()) return false;
    std::uint64_t& word = words_[depth_ / 64];
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    word = object ? (word | bit) : (word & ~bit);
    ++depth_;
    return true;
  }

 private:
  static constexpr std::size_t inline_words = 4;
  static_assert(max_ready_nesting % (inline_words * 64) == 0);

  // Doubles the room. Without exceptions: a failed allocation ends the judgement.
  bool grow() {
    if (capacity_ == max_ready_nesting) return false;
    const std::size_t words = std::min(capacity_ * 2, max_ready_nesting) / 64;
    std::unique_ptr<std::uint64_t[]> larger(new (std::nothrow) std::uint64_t[words]());
    if (!larger) return false;
    std::copy_n(words_, capacity_ / 64, larger.get());
    heap_ = std::move(larger);
    words_ = heap_.get();
    capacity_ = words * 64;
    return true;
  }

  std::uint64_t inline_[inline_words] = {};
  std::uint64_t* words_ = inline_;
  std::unique_ptr<std::uint64_t[]> heap_;
  std::size_t capacity_ = inline_words * 64;
  std::size_t depth_ = 0;
};

// Over one whole text, or (Pieces) over a text that arrives in pieces. The
// whole-text form never asks for more, so its byte loops stay as tight as if
// pieces did not exist.
template <bool Pieces>
class Scanner {
 public:
  // Starts on `first`, then takes further pieces from `more` (if any).
  Scanner(std::string_view first, ChunkSource* more)
      : at_(reinterpret_cast<const unsigned char*>(first.data())), end_(at_ + first.size()), source_(more) {}

  // The whole text as one readiness file: an object, then only whitespace.
  std::optional<Pid> file_pid() {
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
    if (more()) return std::nullopt;
    return pid;
  }

 private:
  // Whether a byte is at hand, taking the next piece once this one is used up.
  bool more() {
    if constexpr (Pieces) {
      return at_ != end_ || refill();
    } else {
      return at_ != end_;
    }
  }

  bool refill() {
    if (!source_) return false;
    const std::string_view chunk = source_->next_chunk();
    if (chunk.empty()) {
      // The end is final: whatever is appended after it is not judged.
      source_ = nullptr;
      return false;
    }
    at_ = reinterpret_cast<const unsigned char*>(chunk.data());
    end_ = at_ + chunk.size();
    return true;
  }

  void skip_whitespace() {
    while (more() && is_whitespace(*at_)) ++at_;
  }

  bool consume(unsigned char c) {
    if (!more() || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool literal(std::string_view word) {
    for (const char c : word) {
      if (!consume(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }

  // The value of a "pid" member: a number is read for its value, anything
  // else is validated and gives no pid.
  bool pid_value(std::optional<Pid>& pid) {
    pid.reset();
    if (!more() || (*at_ != '-' && !is_digit(*at_))) return value();
    NumberToken number;
    if (!number_token(number)) return false;
    // Narrowing keeps the low 32 bits: 2^32 + 7 names pid 7.
    if (number.digits_only && !number.overflow) pid = static_cast<Pid>(number.value);
    return true;
  }

  // Any JSON value. Only a container needs the nesting stack.
  bool value() {
    skip_whitespace();
    if (!more()) return false;
    return *at_ == '{' || *at_ == '[' ? nested_value() : scalar_value();
  }

  // A string, number or literal, from its first byte.
  bool scalar_value() {
    switch (*at_) {
      case '"':
        ++at_;
        return string_rest(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        NumberToken number;
        return number_token(number);
      }
    }
  }

  // An array or object, from its opening bracket, with all it holds.
  bool nested_value() {
    NestingStack open;
    for (;;) {
      skip_whitespace();
      if (!more()) return false;
      switch (*at_) {
        case '{':
          ++at_;
          if (!open.push(true)) return false;
          skip_whitespace();
          if (consume('}')) {
            open.pop();
            break;
          }
          if (!member_name()) return false;
          continue;  // the member's value
        case '[':
          ++at_;
          if (!open.push(false)) return false;
          skip_whitespace();
          if (consume(']')) {
            open.pop();
            break;
          }
          continue;  // the first element
        default:
          if (!scalar_value()) return false;
          break;
      }
      // A value is complete: close what it completes, up to the next element.
      for (;;) {
        if (open.empty()) return true;
        skip_whitespace();
        if (consume(',')) {
          if (open.top_is_object() && !member_name()) return false;
          break;
        }
        if (!consume(open.top_is_object() ? '}' : ']')) return false;
        open.pop();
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
    while (more()) {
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
    if (!more()) return false;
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
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
          if (!more() || !is_hex_digit(*at_)) return false;
          code = code * 16 + hex_value(*at_++);
        }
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
  // overlong forms, no surrogates, nothing above U+10FFFF. Byte by byte, as
  // a character may be split between two pieces.
  bool utf8_sequence() {
    const unsigned char lead = *at_;
    int length = 0;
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
    ++at_;
    for (int i = 1; i < length; ++i) {
      if (!more() || *at_ < low || *at_ > high) return false;
      ++at_;
      // Only the second byte has narrower bounds.
      low = 0x80;
      high = 0xBF;
    }
    return true;
  }

  // A number by the grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool number_token(NumberToken& number) {
    if (consume('-')) number.digits_only = false;
    if (!more() || !is_digit(*at_)) return false;
    if (*at_ == '0') {
      ++at_;
    } else {
      constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      while (more() && is_digit(*at_)) {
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
    bool any = false;
    while (more() && is_digit(*at_)) {
      ++at_;
      any = true;
    }
    return any;
  }

  const unsigned char* at_;
  const unsigned char* end_;
  ChunkSource* source_;
};

}  // namespace

std::optional<Pid> parse_ready_pid(std::string_view text) noexcept { return Scanner<false>(text, nullptr).file_pid(); }

std::optional<Pid> parse_ready_pid(ChunkSource& chunks) noexcept { return Scanner<true>({}, &chunks).file_pid(); }

}  // namespace harness
