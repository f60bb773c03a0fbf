#pragma once

// The lexical half of the readiness file parser (readiness.cpp): a cursor over
// bytes that may arrive in pieces, and the tokens read from it, strings and
// numbers, each judged byte by byte as it goes by. Only the parser includes it.

#include <cstdint>
#include <limits>
#include <string_view>

#include "harness/readiness/readiness.hpp"

namespace harness::readiness_parser {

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

// Over one whole text, or (Pieces) over a text that arrives in pieces. The
// whole-text form never asks for more, so its byte loops stay as tight as if
// pieces did not exist. It never looks back: a byte once passed is gone.
template <bool Pieces>
class Cursor {
 public:
  // Starts on `first`, then takes further pieces from `more` (if any).
  Cursor(std::string_view first, ChunkSource* more)
      : at_(reinterpret_cast<const unsigned char*>(first.data())), end_(at_ + first.size()), source_(more) {}

  // Whether a byte is at hand, taking the next piece once this one is used up.
  bool more() {
    if constexpr (Pieces) {
      return at_ != end_ || refill();
    } else {
      return at_ != end_;
    }
  }

  // The byte at hand, and stepping past it; only after more() said there is one.
  unsigned char peek() const { return *at_; }
  void skip() { ++at_; }
  unsigned char take() { return *at_++; }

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

 private:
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

  const unsigned char* at_;
  const unsigned char* end_;
  ChunkSource* source_;
};

// --- strings ---------------------------------------------------------------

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

// The four hex digits of a \u escape, decoded into the name if there is one.
// A lone surrogate is valid by the grammar and accepted; it never decodes to
// anything ASCII.
template <bool Pieces>
inline bool unicode_escape(Cursor<Pieces>& in, NameMatch* name) {
  unsigned code = 0;
  for (int i = 0; i < 4; ++i) {
    if (!in.more() || !is_hex_digit(in.peek())) return false;
    code = code * 16 + hex_value(in.take());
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

// One escape, from its backslash.
template <bool Pieces>
inline bool escape(Cursor<Pieces>& in, NameMatch* name) {
  in.skip();
  if (!in.more()) return false;
  unsigned char decoded = 0;
  switch (in.take()) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': return unicode_escape(in, name);
    default: return false;
  }
  if (name) name->feed(decoded);
  return true;
}

// One UTF-8 encoded character of two to four bytes, by RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF. Byte by byte, as
// a character may be split between two pieces.
template <bool Pieces>
inline bool utf8_sequence(Cursor<Pieces>& in) {
  const unsigned char lead = in.peek();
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
  in.skip();
  for (int i = 1; i < length; ++i) {
    if (!in.more() || in.peek() < low || in.peek() > high) return false;
    in.skip();
    // Only the second byte has narrower bounds.
    low = 0x80;
    high = 0xBF;
  }
  return true;
}

// The rest of a string after its opening quote, through the closing quote.
// With a name, its decoded content is compared as it goes by.
template <bool Pieces>
inline bool string_rest(Cursor<Pieces>& in, NameMatch* name) {
  while (in.more()) {
    const unsigned char c = in.peek();
    if (c == '"') {
      in.skip();
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (!escape(in, name)) return false;
    } else if (c < 0x80) {
      if (name) name->feed(c);
      in.skip();
    } else {
      if (!utf8_sequence(in)) return false;
      if (name) name->feed_non_ascii();
    }
  }
  return false;
}

// --- numbers ---------------------------------------------------------------

struct NumberToken {
  bool digits_only = true;  // no minus sign, fraction or exponent
  bool overflow = false;    // beyond 2^64 - 1
  std::uint64_t value = 0;
};

// One or more digits.
template <bool Pieces>
inline bool skip_digits(Cursor<Pieces>& in) {
  bool any = false;
  while (in.more() && is_digit(in.peek())) {
    in.skip();
    any = true;
  }
  return any;
}

// A number by the grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
template <bool Pieces>
inline bool number_token(Cursor<Pieces>& in, NumberToken& number) {
  if (in.consume('-')) number.digits_only = false;
  if (!in.more() || !is_digit(in.peek())) return false;
  if (in.peek() == '0') {
    in.skip();
  } else {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    while (in.more() && is_digit(in.peek())) {
      const unsigned digit = in.take() - '0';
      if (number.overflow || number.value > (max - digit) / 10) {
        number.overflow = true;
      } else {
        number.value = number.value * 10 + digit;
      }
    }
  }
  if (in.consume('.')) {
    number.digits_only = false;
    if (!skip_digits(in)) return false;
  }
  if (in.consume('e') || in.consume('E')) {
    number.digits_only = false;
    if (!in.consume('+')) in.consume('-');
    if (!skip_digits(in)) return false;
  }
  return true;
}

}  // namespace harness::readiness_parser
