/*
 * Decodes, encodes, classifies and case-maps UTF-8 text through ICU, answering for ASCII input
 * without calling it. Decoding goes through next(), which decode() and split_white_space() call in
 * a loop, each passing a cursor that next() moves forward. The classifiers take code points that
 * are already decoded, while the case mappers take whole strings, since one character can map to
 * several. Nothing is shared between calls, and bad input gives a replacement character or the
 * unchanged text, not an error.
 */
#include "audio_toolkit/text/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace vellacor::audio_toolkit::text::unicode {
namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The root locale: no Turkish dotless i or Lithuanian rules, whatever the
// process locale is.
constexpr const char* kRootLocale = "";

// `map` wraps one of ICU's case mappers, which writes through the sink straight into `out`. If ICU
// reports a failure, the caller gets the input back unmapped and any partial output is dropped.
template <typename Map>
std::string map_case(std::string_view s, Map map) {
  std::string out;
  // Only a starting size: a mapping may lengthen the text, as when U+0390 (2 bytes) becomes three
  // code points (6 bytes) in upper case.
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  map(kRootLocale, 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

}  // namespace

// `pos` must be below s.size(), as the first byte is read without a check.
char32_t next(std::string_view s, std::size_t& pos) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto first = bytes[pos];
  if (first < 0x80) {
    ++pos;
    return first;
  }
  // Transcripts stay far below 2 GiB; ICU's macros index with int32_t.
  auto i = static_cast<int32_t>(pos);
  const auto length = static_cast<int32_t>(s.size());
  UChar32 c = 0;
  // Moves `i` past at least one byte even when the sequence is ill-formed, so loops over next()
  // always end. `c` is then negative.
  U8_NEXT(bytes, i, length, c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  // Enough for any input, as each code point uses up at least one byte.
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(next(s, pos));
  return out;
}

std::string encode(char32_t c) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool error = false;
  // Sets `error` for surrogates and for values above U+10FFFF; 0xD800, for instance, yields the
  // three bytes of U+FFFD.
  U8_APPEND(buf, len, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  if (error) return "\xEF\xBF\xBD";
  return std::string(buf, static_cast<std::size_t>(len));
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return is_alphabetic(c) || (c >= '0' && c <= '9');
  // The numeric categories below add what this property leaves out, such as digits of other
  // scripts and fractions like U+00BD.
  if (u_isUAlphabetic(static_cast<UChar32>(c))) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_isUUppercase(static_cast<UChar32>(c));
}

std::string to_lower(std::string_view s) {
  // ASCII letters map byte for byte, so the copy can be changed in place. Empty text also takes
  // this path.
  if (is_ascii(s)) {
    std::string out(s);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return map_case(s, [](auto&&... args) { icu::CaseMap::utf8ToLower(args...); });
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (auto& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  // The lambda lets overload resolution pick the ICU function from the arguments; an overloaded
  // name could not be passed to the template directly.
  return map_case(s, [](auto&&... args) { icu::CaseMap::utf8ToUpper(args...); });
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < s.size();) {
    // Kept from before the decode, so that a piece ends in front of the white space and not after
    // it. In "hi  you" the first space closes [0, 2), the second finds no open piece, and 'y'
    // opens one at 4.
    const std::size_t at = pos;
    const bool space = is_white_space(next(s, pos));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  // Text that does not end in white space still has its last piece open here.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace vellacor::audio_toolkit::text::unicode
