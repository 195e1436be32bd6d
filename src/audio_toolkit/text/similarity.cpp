#include "audio_toolkit/text/similarity.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "audio_toolkit/text/unicode.hpp"

namespace vellacor::audio_toolkit::text {
namespace {

char32_t sound_class(char32_t c) {
  switch (c) {
    case 'b':
    case 'f':
    case 'p':
    case 'v':
      return '1';
    case 'c':
    case 'g':
    case 'j':
    case 'k':
    case 'q':
    case 's':
    case 'x':
    case 'z':
      return '2';
    case 'd':
    case 't':
      return '3';
    case 'l':
      return '4';
    case 'm':
    case 'n':
      return '5';
    case 'r':
      return '6';
    case 'h':
    case 'w':
      return '9';
    default:  // vowels, y, digits, other scripts, punctuation
      return '0';
  }
}

}  // namespace

std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  if (b.empty()) return a.size();
  // One row over the shorter text; candidates are short, so it usually
  // fits on the stack.
  constexpr std::size_t kInline = 64;
  std::array<std::size_t, kInline + 1> inline_row;
  std::vector<std::size_t> heap_row;
  std::size_t* row = inline_row.data();
  if (b.size() > kInline) {
    heap_row.resize(b.size() + 1);
    row = heap_row.data();
  }
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[b.size()];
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
