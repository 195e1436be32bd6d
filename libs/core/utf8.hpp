#pragma once
// Decoding UTF-8 one code point at a time, with invalid input read as U+FFFD
// (one replacement per maximal invalid subpart).
#include <cstddef>
#include <string>
#include <string_view>

namespace vellacor::core {

struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// One code point, or the maximal invalid subpart starting at `i`.
inline Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t len = 1;
  for (int k = 0; k < need; ++k) {
    if (i + len >= s.size()) return {0xFFFD, len, false};
    auto b = static_cast<unsigned char>(s[i + len]);
    if (b < lo || b > hi) return {0xFFFD, len, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, len, true};
}

// Unicode White_Space.
inline bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text with every invalid subpart replaced by U+FFFD.
inline std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8(bytes, i);
    if (c.valid)
      out.append(bytes.substr(i, c.len));
    else
      out.append("\xEF\xBF\xBD");
    i += c.len;
  }
  return out;
}

}  // namespace vellacor::core
