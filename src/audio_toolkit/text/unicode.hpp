#pragma once
// The few Unicode operations the text rules need, on UTF-8 text, backed by
// ICU. Ill-formed bytes read as U+FFFD so that no input can derail a rule.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellacor::audio_toolkit::text::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// The code point starting at byte `pos`; `pos` moves past it.
char32_t next(std::string_view s, std::size_t& pos);

std::u32string decode(std::string_view s);
std::string encode(char32_t c);

// Alphabetic property, or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
bool is_alphabetic(char32_t c);
// The White_Space property (spaces, tabs, CR, LF, NBSP, ...).
bool is_white_space(char32_t c);
// ASCII A-Z, or the Uppercase property.
bool is_upper(char32_t c);

// Full, locale-independent case mappings of the whole text.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// The pieces of `s` between runs of white space, as views into `s`.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace vellacor::audio_toolkit::text::unicode
