#include "llm_client/text.hpp"

#include <array>

namespace vellacor::llm_client {

namespace {

struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// One code point, or the maximal invalid subpart starting at `i`.
Utf8Char decode(std::string_view s, std::size_t i) {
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

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string replace_all(std::string_view text, std::string_view needle, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(needle, pos)) != std::string_view::npos; pos = hit + needle.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(with);
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string strip_zero_width_characters(std::string_view text) {
  // In UTF-8 these are three-byte sequences that cannot start inside another
  // character, so a byte-level search is exact.
  static constexpr std::array<std::string_view, 4> kZeroWidth = {"\u200b", "\u200c", "\u200d", "\ufeff"};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool skipped = false;
    if (static_cast<unsigned char>(text[i]) == 0xE2 || static_cast<unsigned char>(text[i]) == 0xEF) {
      for (auto zw : kZeroWidth)
        if (text.substr(i, zw.size()) == zw) {
          i += zw.size();
          skipped = true;
          break;
        }
    }
    if (!skipped) out.push_back(text[i++]);
  }
  return out;
}

std::string replace_output_placeholder(std::string_view prompt, std::string_view transcription) {
  return replace_all(prompt, kOutputPlaceholder, transcription);
}

std::string prompt_without_placeholder(std::string_view prompt) {
  auto removed = replace_all(prompt, kOutputPlaceholder, "");
  return std::string(trim_whitespace(removed));
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = decode(text, i);
    if (!(c.valid && is_white_space(c.cp))) {
      if (begin == text.size()) begin = i;
      end = i + c.len;
    }
    i += c.len;
  }
  if (begin == text.size()) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto c = decode(bytes, i);
    if (c.valid)
      out.append(bytes.substr(i, c.len));
    else
      out.append("\xEF\xBF\xBD");
    i += c.len;
  }
  return out;
}

}  // namespace vellacor::llm_client
