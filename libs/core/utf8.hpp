#pragma once
// UTF-8 text as every module reads it, over ICU: decoding one code point at a
// time, validation, and Unicode white space. Invalid input decodes as U+FFFD,
// one replacement per maximal invalid subpart.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellacor::core {

struct Utf8Char {
  char32_t cp;      // U+FFFD for an invalid subpart
  std::size_t len;  // bytes taken
  bool valid;
};

// One code point, or the maximal invalid subpart starting at `i` (< s.size()).
Utf8Char decode_utf8(std::string_view s, std::size_t i);

// Where a text stops being valid UTF-8: the length of its valid prefix, and
// the length of the invalid sequence there, which is none when the text ends
// in the middle of a sequence that could still be completed.
struct Utf8Fault {
  std::size_t valid_up_to;
  std::optional<std::size_t> error_len;
  bool operator==(const Utf8Fault&) const = default;
};
std::optional<Utf8Fault> find_invalid_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// The text with every invalid subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Appends one code point (at most U+10FFFF) in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);

// Without leading and trailing Unicode white space; invalid bytes are not
// white space.
std::string_view trim_unicode_white_space(std::string_view s);
std::string_view trim_unicode_white_space_start(std::string_view s);
std::string_view trim_unicode_white_space_end(std::string_view s);

}  // namespace vellacor::core
