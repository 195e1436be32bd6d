#include "audio_toolkit/text/similarity.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "audio_toolkit/text/unicode.hpp"

namespace vellacor::audio_toolkit::text {
namespace {

struct DistanceCase {
  std::string a;
  std::string b;
  std::size_t distance;
};

TEST(LevenshteinDistance, CountsCodePointEdits) {
  const std::string long_a(70, 'a');
  const DistanceCase cases[] = {
      {"", "", 0},
      {"abc", "", 3},
      {"", "abc", 3},
      {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},
      {"quorvixis", "quorvix", 2},
      {"gavrito", "gavrinto", 1},
      // Characters, not bytes: each of these is one edit.
      {"привет", "привед", 1},
      {"straße", "strase", 1},
      {"a😀b", "ab", 1},
      {"東京", "京都", 2},
      // Longer than the inline row.
      {long_a + "x", long_a, 1},
      {std::string(80, 'a'), std::string(80, 'b'), 80},
  };
  for (const auto& c : cases) {
    const auto a = unicode::decode(c.a);
    const auto b = unicode::decode(c.b);
    EXPECT_EQ(levenshtein_distance(a, b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(levenshtein_distance(b, a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(LevenshteinDistance, BoundedSearchAgreesBelowItsLimit) {
  const std::u32string letters = U"abcdeä";
  std::mt19937 rng(3);
  auto word = [&] {
    std::u32string w(rng() % 12, U'a');
    for (auto& c : w) c = letters[rng() % letters.size()];
    return w;
  };
  for (int i = 0; i < 3000; ++i) {
    const auto a = word();
    const auto b = word();
    const std::size_t full = levenshtein_distance(a, b);
    for (std::size_t limit = 0; limit <= 12; ++limit) {
      const std::size_t bounded = levenshtein_distance(a, b, limit);
      if (full <= limit) {
        ASSERT_EQ(bounded, full) << "limit " << limit;
      } else {
        ASSERT_GT(bounded, limit) << "full " << full;
      }
    }
  }
}

std::string utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) out += unicode::encode(c);
  return out;
}

// The bit-parallel distance must give exactly what the table gives, for
// every limit: the distance when it is within the limit, else a value
// above it.
void expect_same_as_table(std::u32string_view pattern, std::u32string_view text, std::size_t most_limit) {
  const EditDistancePattern prepared(pattern);
  const std::size_t full = levenshtein_distance(pattern, text);
  for (std::size_t limit = 0; limit <= most_limit; ++limit) {
    const std::size_t bounded = prepared.distance(text, limit);
    if (full <= limit) {
      ASSERT_EQ(bounded, full) << "limit " << limit;
    } else {
      ASSERT_GT(bounded, limit) << "limit " << limit << ", full " << full;
    }
  }
}

TEST(EditDistancePattern, AgreesWithTheTable) {
  auto run = [](char32_t c, std::size_t n) { return std::u32string(n, c); };
  const std::u32string abc = U"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ@#";  // 64
  const std::pair<std::u32string, std::u32string> cases[] = {
      {U"", U""},
      {U"", U"abc"},
      {U"abc", U""},
      {U"a", U"a"},
      {U"a", U"b"},
      {U"kitten", U"sitting"},
      {U"quorvixis", U"quorvix"},
      {U"gavrito", U"gavrinto"},
      // Beyond ASCII, also characters sharing their low bits with ASCII
      // ones (U+0161 and 'a' differ only above bit 7).
      {U"привет", U"привед"},
      {U"straße", U"strase"},
      {U"a😀b", U"ab"},
      {U"東京", U"京都"},
      {U"\u0161\u0161a", U"aa\u0161"},
      {U"öööäää", U"äääööö"},
      // Pattern lengths around the word width, and texts longer than it.
      {abc.substr(0, 63), abc.substr(1, 63)},
      {abc, abc},
      {abc, abc.substr(0, 63) + U"!"},
      {abc, U"!" + abc},
      {abc, abc + abc.substr(0, 16)},
      {run(U'a', 64), run(U'a', 80)},
      {run(U'a', 64), run(U'b', 64)},
      {run(U'a', 63) + U"x", U"x" + run(U'a', 63)},
      // Longer than the word width: the table answers.
      {abc + U"!", abc},
      {run(U'a', 70), run(U'a', 69) + U"b"},
      // Repeated characters, where the carries run far.
      {U"aaaaaaaab", U"baaaaaaaa"},
      {U"abababababab", U"babababababa"},
  };
  for (const auto& [a, b] : cases) {
    SCOPED_TRACE(utf8(a) + " / " + utf8(b));
    for (const auto& [pattern, text] : {std::pair{a, b}, std::pair{b, a}}) {
      const std::size_t most = std::max(pattern.size(), text.size()) + 1;
      ASSERT_NO_FATAL_FAILURE(expect_same_as_table(pattern, text, most))
          << pattern.size() << " / " << text.size() << " characters";
    }
  }
  // A few values written out, so that the table itself is checked too.
  EXPECT_EQ(EditDistancePattern(U"kitten").distance(U"sitting", 10), 3u);
  EXPECT_EQ(EditDistancePattern(abc).distance(U"!" + abc, 10), 1u);
  EXPECT_EQ(EditDistancePattern(run(U'a', 64)).distance(run(U'b', 64), 64), 64u);
  EXPECT_EQ(EditDistancePattern(U"東京").distance(U"京都", 2), 2u);
  EXPECT_GT(EditDistancePattern(U"東京").distance(U"京都", 1), 1u);
}

TEST(EditDistancePattern, RandomTextsAgreeWithTheTable) {
  // A small alphabet makes near misses common; two letters beyond ASCII
  // and one beyond the basic plane.
  const std::u32string letters = U"abcdeäö😀";
  std::mt19937 rng(11);
  auto word = [&](std::size_t most) {
    std::u32string w(rng() % (most + 1), U'a');
    for (auto& c : w) c = letters[rng() % letters.size()];
    return w;
  };
  for (int i = 0; i < 4000; ++i) {
    // Mostly short words; every tenth pair long enough to reach the
    // word width.
    const std::size_t most = i % 10 == 0 ? 70 : 14;
    const auto pattern = word(most);
    auto text = word(most);
    // Half of the texts are edits of the pattern, so small distances occur.
    if (i % 2 == 0 && !pattern.empty()) {
      text = pattern;
      for (int k = rng() % 4; k > 0 && !text.empty(); --k) {
        const std::size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0: text.erase(at, 1); break;
          case 1: text[at] = letters[rng() % letters.size()]; break;
          default: text.insert(at, 1, letters[rng() % letters.size()]);
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_same_as_table(pattern, text, std::min<std::size_t>(most, 16)))
        << "case " << i << ": " << pattern.size() << " / " << text.size() << " characters";
  }
}

TEST(PhoneticCode, FixedFourCharacterCode) {
  const std::pair<std::string, std::string> cases[] = {
      {"robert", "r163"},
      {"rupert", "r163"},
      {"rubin", "r150"},
      {"ashcraft", "a261"},  // h between s and c: they
                             // merge
      {"tymczak", "t522"},
      {"pfister", "p123"},  // the first letter never merges with the next code
      {"a", "a000"},
      {"", "0000"},
      {"quorvix", "q612"},
      {"quorvixis", "q612"},
      {"gavrito", "g163"},
      {"gavrinto", "g165"},
      {"sacas", "s220"},  // a vowel separates equal codes
      {"sachs", "s200"},  // h and w do not
      {"9abc", "1200"},   // a first 9 goes with the codes 9
      {"0bc", "1200"},    // and a first 0 with the codes 0
      {"1b", "1000"},     // a first digit equal to the next code merges with it
      {"привет", "п000"},
      {"öl", "ö400"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(phonetic_code(std::string_view(text)), code) << text;
}

}  // namespace
}  // namespace vellacor::audio_toolkit::text
