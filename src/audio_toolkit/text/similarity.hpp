#pragma once
// The two measures by which a recognised word is compared with a custom
// word: how far apart they are spelled and whether they sound alike.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellacor::audio_toolkit::text {

// Edit distance over code points; insertion, deletion and substitution
// each cost 1.
std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b);

// The distance when it is at most `limit`; otherwise some value above
// `limit`, found without finishing the table.
std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b, std::size_t limit);

// The bounded edit distance from one text to many others, the same values
// as `levenshtein_distance(pattern, text, limit)`. The pattern's character
// positions are prepared once; a pattern of up to 64 characters is then
// compared a whole column at a time with word-wide bit operations
// (Myers' method in Hyyrö's form), longer ones fall back to the table.
class EditDistancePattern {
 public:
  static constexpr std::size_t kMaxBitParallel = 64;

  explicit EditDistancePattern(std::u32string_view pattern);

  std::size_t distance(std::u32string_view text, std::size_t limit) const;

 private:
  // The positions in the pattern where `c` stands, one bit each.
  std::uint64_t positions(char32_t c) const {
    if (c < ascii_.size()) return ascii_[c];
    for (const auto& [other, bits] : other_) {
      if (other == c) return bits;
    }
    return 0;
  }

  std::u32string pattern_;
  std::array<std::uint64_t, 128> ascii_{};
  std::vector<std::pair<char32_t, std::uint64_t>> other_;
};

// A fixed four-entry code of the Soundex family for lower-case text. Unlike
// American Soundex the first character is kept as it is and never merges
// with the code of the letter after it, so "pfister" gives "p123".
using PhoneticCode = std::array<char32_t, 4>;
PhoneticCode phonetic_code(std::u32string_view lower_text);

// The same code as UTF-8 text of exactly four characters.
std::string phonetic_code(std::string_view lower_text);

}  // namespace vellacor::audio_toolkit::text
