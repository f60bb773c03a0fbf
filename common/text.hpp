#pragma once

// Text as it travels between our programs and the OS: UTF-8 in every string
// we hold, decoded without fail whatever bytes came in; paths to and from
// UTF-8; UTF-16 for the Windows wide APIs.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace common {

inline constexpr char32_t replacement_character = 0xFFFD;

// The code point that starts at text[at], moving `at` past it. An ill-formed
// sequence gives U+FFFD and moves past its maximal subpart: the longest start
// of a well-formed sequence found there, at least one byte. So a broken
// sequence never swallows the byte that broke it, and "E2 82 41" gives
// U+FFFD 'A', as the Unicode Standard recommends (chapter 3, "U+FFFD
// Substitution of Maximal Subparts"). Overlong forms, surrogates and values
// past U+10FFFF are ill-formed. `at` must be below text.size().
char32_t decode_utf8_at(std::string_view text, std::size_t& at);

// `bytes` as valid UTF-8: every maximal subpart of an ill-formed sequence
// replaced by U+FFFD, everything else as it was.
std::string decode_utf8_lossy(std::string_view bytes);

// The longest prefix of `text` that fits `max_bytes` without splitting a
// UTF-8 sequence.
inline std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// A path from UTF-8 text, and the UTF-8 text of a path: how paths travel in
// arguments, environment values and messages. POSIX passes the bytes as they
// are; Windows converts, with U+FFFD for what does not convert (invalid
// UTF-8, a lone surrogate in a file name). Neither throws.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// Windows only: UTF-8 <-> UTF-16 for the wide APIs. What does not convert
// becomes U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace common
