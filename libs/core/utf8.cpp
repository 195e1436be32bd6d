/*
 * Decodes, checks, repairs and trims UTF-8, with one decoder under all the loops. Each loop steps
 * by the length the decoder returns, for valid and invalid input alike, so a caller never lands
 * inside a sequence it has already judged. The trimming functions return views into the caller's
 * text, which must outlive them.
 */
#include "core/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace vellacor::core {

namespace {

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// ICU indexes with int32_t; longer texts are read in windows that still
// hold every sequence whole.
constexpr std::size_t kWindow = 0x40000000;

}  // namespace

Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  // A sequence has at most four bytes, so cutting the window this far on never splits the one at
  // `i`, and the size fits int32_t.
  const std::string_view window = s.substr(i, std::min(s.size() - i, kWindow));
  std::int32_t at = 0;
  UChar32 c = 0;
  U8_NEXT(bytes_of(window), at, static_cast<std::int32_t>(window.size()), c);
  // `at` has moved past the invalid subpart, at least one byte, so loops over broken text still
  // advance.
  if (c < 0) return {0xFFFD, static_cast<std::size_t>(at), false};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(at), true};
}

std::optional<Utf8Fault> find_invalid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8(s, i);
    // "ab\xE6\xB1" fails at 2 with length 2, reaches the end and begins with a lead byte: no error
    // length. A final "\x80" reaches the end too, but is no lead byte and gets length 1.
    if (!c.valid) {
      // A cut-off sequence at the very end could still be completed.
      if (i + c.len == s.size() && static_cast<unsigned char>(s[i]) >= 0xC2 &&
          static_cast<unsigned char>(s[i]) <= 0xF4)
        return Utf8Fault{i, std::nullopt};
      return Utf8Fault{i, c.len};
    }
    i += c.len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !find_invalid_utf8(s); }

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC gives 0xE0|0x2, 0x80|0x02 and 0x80|0x2C, that is E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  // Only a first estimate: one bad byte grows into the three bytes of U+FFFD.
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

bool is_unicode_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_unicode_white_space_start(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Char c = decode_utf8(s, begin);
    if (!c.valid || !is_unicode_white_space(c.cp)) break;
    begin += c.len;
  }
  return s.substr(begin);
}

std::string_view trim_unicode_white_space_end(std::string_view s) {
  // Forward, so that the end of every character is known: the last one that
  // is not white space marks the end.
  std::size_t end = 0;
  // For "  a " the end moves to 3 at the letter and stays there over the last space. Text of white
  // space alone leaves it at 0, an empty view.
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8(s, i);
    i += c.len;
    if (!c.valid || !is_unicode_white_space(c.cp)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode_white_space(std::string_view s) {
  return trim_unicode_white_space_end(trim_unicode_white_space_start(s));
}

}  // namespace vellacor::core
