#include "audio_toolkit/text/similarity.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "audio_toolkit/text/unicode.hpp"

namespace vellacor::audio_toolkit::text {
namespace {

// Soundex classes of a..z; h and w are 9, vowels and y 0. Everything
// outside a..z (digits, other scripts, punctuation) is 0 as well.
constexpr std::string_view kClasses = "01230129022455012623019202";

char32_t sound_class(char32_t c) { return c >= 'a' && c <= 'z' ? kClasses[c - 'a'] : '0'; }

}  // namespace

std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b) {
  return levenshtein_distance(a, b, std::max(a.size(), b.size()));
}

std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b, std::size_t limit) {
  if (a.size() < b.size()) std::swap(a, b);
  if (a.size() - b.size() > limit) return limit + 1;
  if (b.empty()) return a.size();
  limit = std::min(limit, a.size());
  // One row over the shorter text, and in it only the band of cells within
  // `limit` of the diagonal: a path through a cell outside it costs more.
  // Cells outside the band hold limit + 1.
  const std::size_t beyond = limit + 1;
  constexpr std::size_t kInline = 64;
  std::array<std::size_t, kInline + 1> inline_row;
  std::vector<std::size_t> heap_row;
  std::size_t* row = inline_row.data();
  if (b.size() > kInline) {
    heap_row.resize(b.size() + 1);
    row = heap_row.data();
  }
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = std::min(j, beyond);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    const std::size_t first = i > limit ? i - limit : 1;
    const std::size_t last = std::min(b.size(), i + limit);
    if (first > last) return beyond;
    std::size_t diagonal = row[first - 1];
    row[first - 1] = first == 1 ? std::min(i, beyond) : beyond;
    std::size_t row_min = row[first - 1];
    for (std::size_t j = first; j <= last; ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution, beyond});
      row_min = std::min(row_min, row[j]);
      diagonal = above;
    }
    // Row minima never decrease further down the table.
    if (row_min > limit) return beyond;
  }
  return row[b.size()];
}

EditDistancePattern::EditDistancePattern(std::u32string_view pattern) : pattern_(pattern) {
  if (pattern.size() > kMaxBitParallel) return;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    const char32_t c = pattern[i];
    if (c < ascii_.size()) {
      ascii_[c] |= bit;
      continue;
    }
    auto known = std::find_if(other_.begin(), other_.end(), [c](const auto& entry) { return entry.first == c; });
    if (known == other_.end()) {
      other_.emplace_back(c, bit);
    } else {
      known->second |= bit;
    }
  }
}

std::size_t EditDistancePattern::distance(std::u32string_view text, std::size_t limit) const {
  const std::size_t m = pattern_.size();
  const std::size_t n = text.size();
  if (m > kMaxBitParallel) return levenshtein_distance(pattern_, text, limit);
  if ((m > n ? m - n : n - m) > limit) return limit + 1;
  if (m == 0) return n;
  // Bit i of the vertical deltas tells whether row i + 1 of the current
  // column is one more (pv) or one less (mv) than row i; the score is the
  // last row, the distance from the whole pattern to the text read so far.
  // Bits above the pattern's length carry garbage that never flows down:
  // additions and shifts only move information towards higher bits.
  const std::uint64_t last = std::uint64_t{1} << (m - 1);
  std::uint64_t pv = ~std::uint64_t{0};
  std::uint64_t mv = 0;
  std::size_t score = m;
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint64_t eq = positions(text[j]);
    const std::uint64_t xv = eq | mv;
    const std::uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
    std::uint64_t ph = mv | ~(xh | pv);
    std::uint64_t mh = pv & xh;
    // Never both: the deltas of one cell are exclusive.
    score += static_cast<std::size_t>((ph & last) != 0);
    score -= static_cast<std::size_t>((mh & last) != 0);
    // Row 0 grows by one per text character: a 1 enters the horizontal delta.
    ph = (ph << 1) | 1;
    mh <<= 1;
    pv = mh | ~(xv | ph);
    mv = ph & xv;
    // Each remaining character lowers the last row by at most one.
    const std::size_t left = n - j - 1;
    if (score > limit + left) return limit + 1;
  }
  return score;
}

PhoneticCode phonetic_code(std::u32string_view lower_text) {
  PhoneticCode code{'0', '0', '0', '0'};
  if (lower_text.empty()) return code;
  // The first character enters the steps as itself: a first '9' or '0' is
  // dropped like a code, a first letter never equals a code digit.
  std::size_t n = 0;
  bool have_last = false;
  char32_t last = 0;
  for (std::size_t i = 0; i < lower_text.size() && n < code.size(); ++i) {
    const char32_t entry = i == 0 ? lower_text[0] : sound_class(lower_text[i]);
    if (entry == '9') continue;
    const bool repeat = have_last && entry == last;
    have_last = true;
    last = entry;
    if (repeat || entry == '0') continue;
    code[n++] = entry;
  }
  return code;
}

std::string phonetic_code(std::string_view lower_text) {
  std::string out;
  for (const char32_t c : phonetic_code(unicode::decode(lower_text))) out += unicode::encode(c);
  return out;
}

}  // namespace vellacor::audio_toolkit::text
