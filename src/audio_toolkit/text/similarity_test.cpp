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
