#pragma once
// The two measures by which a recognised word is compared with a custom
// word: how far apart they are spelled and whether they sound alike.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace vellacor::audio_toolkit::text {

// Edit distance over code points; insertion, deletion and substitution
// each cost 1.
std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b);

// The distance when it is at most `limit`; otherwise some value above
// `limit`, found without finishing the table.
std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b, std::size_t limit);

// A fixed four-entry code of the Soundex family for lower-case text. Unlike
// American Soundex the first character is kept as it is and never merges
// with the code of the letter after it, so "pfister" gives "p123".
using PhoneticCode = std::array<char32_t, 4>;
PhoneticCode phonetic_code(std::u32string_view lower_text);

// The same code as UTF-8 text of exactly four characters.
std::string phonetic_code(std::string_view lower_text);

}  // namespace vellacor::audio_toolkit::text
