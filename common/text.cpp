/*
 * Decodes UTF-8 one code point at a time and encodes code points back. decode_utf8_lossy joins the
 * two: what decode_utf8_at reads, U+FFFD included, goes through append_utf8, so its output is well
 * formed whatever came in.
 */
#include "common/text.hpp"

namespace common {

namespace {

// What a lead byte starts: the sequence's length (0 for a byte that starts
// none) and the range its second byte must fall in. The narrowed ranges rule
// out overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
struct Shape {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

// E0 and ED must be tested before the wider E1 to EF range, which contains ED. Continuation bytes,
// C0, C1 and F5 upwards fall through to length 0.
Shape shape_of(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {4};
  return {};
}

}  // namespace

char32_t decode_utf8_at(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  const Shape shape = shape_of(lead);
  if (shape.length == 0) {
    ++at;
    return replacement_character;
  }
  // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. C3
  // A9 starts as 3, then (3 << 6) | 0x29 gives U+00E9.
  char32_t code = lead & (0x7F >> shape.length);
  std::size_t taken = 1;
  for (; taken < shape.length && at + taken < text.size(); ++taken) {
    const auto next = static_cast<unsigned char>(text[at + taken]);
    const unsigned char low = taken == 1 ? shape.low : 0x80;
    const unsigned char high = taken == 1 ? shape.high : 0xBF;
    // The offending byte is not counted in `taken`, so the next call starts at it. ED A0 80 stops
    // at A0, and its three bytes give three U+FFFD.
    if (next < low || next > high) break;
    code = (code << 6) | (next & 0x3F);
  }
  at += taken;
  return taken == shape.length ? code : replacement_character;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      text += bytes[at++];
    } else {
      append_utf8(text, decode_utf8_at(bytes, at));
    }
  }
  return text;
}

// Surrogates and values past U+10FFFF are not checked for; the caller must keep them out. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t code_point) {
  const auto put = [&](char32_t bits) { out += static_cast<char>(bits); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    put(0xC0 | (code_point >> 6));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    put(0xE0 | (code_point >> 12));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | (code_point >> 18));
    put(0x80 | ((code_point >> 12) & 0x3F));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
}

}  // namespace common
