#include "audio_toolkit/text/custom_words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio_toolkit/text/similarity.hpp"
#include "audio_toolkit/text/unicode.hpp"

namespace vellacor::audio_toolkit::text {
namespace {

struct Case {
  std::vector<std::string> words;
  std::string text;
  std::string expected;
  double threshold = kDefaultWordCorrectionThreshold;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(correct_custom_words(c.text, c.words, c.threshold), c.expected)
        << "text: " << c.text << ", first word: " << (c.words.empty() ? "" : c.words.front())
        << ", threshold: " << c.threshold;
  }
}

TEST(CustomWords, ReplacesWhatLooksOrSoundsLikeACustomWord) {
  expect_cases({
      // A misspelling that sounds alike: 1/9 * 0.3; the full stop stays.
      {{"Trenavolt"}, "I use trenavold.", "I use Trenavolt."},
      // Different sound codes (g163, g165), 1/8 is still below 0.18; the
      // leading quotation mark keeps the stored case.
      {{"Gavrinto"}, "\"gavrito\" said", "\"Gavrinto\" said"},
      // A custom word of two words matches a window of two.
      {{"New York"}, "We met at NEW YORK, then left.", "We met at NEW YORK, then left."},
      {{"New York"}, "we met in new york", "we met in New York"},
      // A word split by the recogniser is joined again.
      {{"Quorvix"}, "quor vix", "Quorvix"},
      {{"Quorvixelan"}, "quor vix elan now", "Quorvixelan now"},
      // Far apart in spelling and sound: left alone.
      {{"Quorvix"}, "the weather is fine", "the weather is fine"},
      {{"Trenavolt"}, "", ""},
  });
}

// A longer window that merely also matches must not win over a better,
// shorter one: the neighbour it would swallow was recognised correctly.
TEST(CustomWords, NeverSwallowsACorrectNeighbour) {
  expect_cases({
      // The three-word window scores 2/9 * 0.3, the two-word one 0.
      {{"Quorvix"}, "quor vix is live", "Quorvix is live"},
      // An exactly recognised custom word keeps the word after it.
      {{"Quorvix"}, "quorvix is live", "Quorvix is live"},
      // zentroone would score 0.1, zentro alone 1/7 * 0.3.
      {{"Zentrio"}, "the zentro one", "the Zentrio one"},
      // dorvanixok 0.09, dorvanix 2/9 * 0.3; the capital carries over.
      {{"dorvaniks"}, "Dorvanix ok", "Dorvaniks ok"},
      // A word of punctuation only neither starts nor ends a replaced window.
      {{"Quorvix"}, "— quorvx", "— Quorvix"},
      {{"Quorvix"}, "« quorvx » dit-il", "« Quorvix » dit-il"},
      // Inside a window it is consumed with the window.
      {{"Quorvix"}, "quor - vix", "Quorvix"},
  });
}

TEST(CustomWords, ThresholdIsStrict) {
  // gavrito against gavrinto scores exactly 1/8.
  const double exact = 0.125;
  expect_cases({
      {{"Gavrinto"}, "gavrito", "gavrito", exact},
      {{"Gavrinto"}, "gavrito", "Gavrinto", std::nextafter(exact, 1.0)},
      // Nothing is below 0, not even an exact match.
      {{"Quorvix"}, "quorvix", "quorvix", 0.0},
      {{"Quorvix"}, "quorvix", "Quorvix", 0.001},
      // A threshold that is not a number never lets a word through.
      {{"Quorvix"}, "quorvix", "quorvix", std::nan("")},
  });
}

TEST(CustomWords, LengthFilterBoundary) {
  expect_cases({
      // 8 against 6 bytes: the difference 2 equals the bound max(0.25 * 8, 2)
      // and is scored: 2/8 * 0.3 (both b625).
      {{"Brakon"}, "brakonia", "Brakon"},
      // 9 against 6: 3 is above the bound 2.25 and is never scored, although
      // 3/9 * 0.3 would be below the threshold.
      {{"Brakon"}, "brakoniax", "brakoniax"},
      {{"Brakon"}, "brakoniax", "brakoniax", 1.0},
  });
}

TEST(CustomWords, CandidatesAreOneToFiftyBytes) {
  const std::string fifty = "Abcdefghij" + std::string("abcdefghij") + "abcdefghij" + "abcdefghij" + "abcdefghij";
  const std::string fifty_one = fifty + "k";
  auto lower = [](std::string s) {
    s[0] = 'a';
    return s;
  };
  expect_cases({
      {{fifty}, lower(fifty), fifty},
      {{fifty_one}, lower(fifty_one), lower(fifty_one)},
      // The 51-byte window is skipped; the single word still matches.
      {{fifty}, lower(fifty) + " k", fifty + " k"},
      // Punctuation only: an empty candidate never matches, even an empty
      // custom word.
      {{"", "..."}, "... !!", "... !!"},
  });
}

TEST(CustomWords, EarlierCustomWordWinsTies) {
  // quorvox is one edit from both, same length, same sound code.
  expect_cases({
      {{"Quorvax", "Quorvex"}, "quorvox", "Quorvax"},
      {{"Quorvex", "Quorvax"}, "quorvox", "Quorvex"},
      // A strictly better later word still wins.
      {{"Quorvax", "Quorvox"}, "quorvox", "Quorvox"},
  });
}

// The index of a list is kept between calls; a list that changed in place,
// in one word and not in its length, or a new threshold must be honoured.
TEST(CustomWords, AListChangedInPlaceIsUsedAsItNowIs) {
  std::vector<std::string> words = {"Quorvix", "Trenavolt"};
  EXPECT_EQ(correct_custom_words("say quorvx now", words), "say Quorvix now");
  words[0] = "Gavrinto";
  EXPECT_EQ(correct_custom_words("say quorvx now", words), "say quorvx now");
  EXPECT_EQ(correct_custom_words("say gavrnto now", words), "say Gavrinto now");
  EXPECT_EQ(correct_custom_words("say gavrnto now", words, 0.01), "say gavrnto now");
  EXPECT_EQ(correct_custom_words("say gavrnto now", words), "say Gavrinto now");
}

TEST(CustomWords, BlankCustomWordsNeverMatch) {
  expect_cases({
      {{"", "   ", "Quorvix"}, "a quorvx b", "a Quorvix b"},
      {{"", " "}, "a b c", "a b c"},
  });
}

TEST(CustomWords, CaseFollowsTheFirstWordAsWritten) {
  expect_cases({
      {{"Quorvix"}, "QUORVX", "QUORVIX"},
      {{"quorvix"}, "Quorvx", "Quorvix"},
      {{"quorvix"}, "quorvx", "quorvix"},
      {{"QuorVix"}, "quorvx", "QuorVix"},
      // Upper case beyond ASCII, with the full mapping.
      {{"öresund"}, "Öresunt", "Öresund"},
      {{"Öresund"}, "ÖRESUNT", "ÖRESUND"},
      {{"москва"}, "Москва", "Москва"},
      {{"москва"}, "МОСКВА", "МОСКВА"},
      {{"Fußball"}, "FUSSBALL", "FUSSBALL", 0.3},
      // A word with a comma is not all upper case: only its capital counts.
      {{"quorvix"}, "QUORVX,", "Quorvix,"},
      // A leading mark is not an upper-case letter: the stored case stays.
      {{"quorvix"}, "«Quorvx»", "«quorvix»"},
  });
}

TEST(CustomWords, MultibytePunctuationStaysWhole) {
  expect_cases({
      {{"Quorvix"}, "¿quorvx?", "¿Quorvix?"},
      {{"Quorvix"}, "«quorvx»", "«Quorvix»"},
      {{"Quorvix"}, "„quorvx“", "„Quorvix“"},
      {{"Quorvix"}, "quorvx。", "Quorvix。"},
      {{"Quorvix"}, "quorvx…", "Quorvix…"},
      {{"Quorvix"}, "—quorvx—", "—Quorvix—"},
      {{"Quorvix"}, "(quorvx),", "(Quorvix),"},
      // The prefix of the first word and the suffix of the last.
      {{"New York"}, "¡new york!", "¡New York!"},
  });
}

TEST(CustomWords, KeepsWhiteSpaceOutsideReplacements) {
  expect_cases({
      {{"Quorvix"}, "a\nquorvx\t b", "a\nQuorvix\t b"},
      {{"Quorvix"}, "  line one\r\nline two  ", "  line one\r\nline two  "},
      {{"Quorvix"}, "quor\nvix\r\nnext", "Quorvix\r\nnext"},
      {{"Quorvix"}, "a\u00A0quorvx\u3000b", "a\u00A0Quorvix\u3000b"},
  });
}

// The scoring rule written out plainly, without the shortcuts the
// correction takes: the index of the winning custom word, if any.
std::optional<std::size_t> plain_best(const std::string& candidate, const std::vector<std::string>& words,
                                      double threshold) {
  if (candidate.empty() || candidate.size() > 50) return std::nullopt;
  const auto chars = unicode::decode(candidate);
  std::optional<std::size_t> best;
  double best_score = std::numeric_limits<double>::max();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto l = static_cast<double>(candidate.size());
    const auto e = static_cast<double>(words[i].size());
    const double m = std::max(l, e);
    if (words[i].empty() || std::abs(l - e) > std::max(0.25 * m, 2.0)) continue;
    double score = static_cast<double>(levenshtein_distance(chars, unicode::decode(words[i]))) / m;
    if (phonetic_code(std::string_view(candidate)) == phonetic_code(std::string_view(words[i]))) score *= 0.3;
    if (score < threshold && score < best_score) {
      best_score = score;
      best = i;
    }
  }
  return best;
}

// Random words over a small alphabet, with multi-byte letters, so that near
// misses, equal sound codes and ties are common; and random edits of them.
class RandomWords {
 public:
  RandomWords(std::vector<std::string> letters, unsigned seed) : letters_(std::move(letters)), rng_(seed) {}

  std::string word(std::size_t min, std::size_t max) {
    std::string w;
    const std::size_t n = min + rng_() % (max - min + 1);
    for (std::size_t i = 0; i < n; ++i) w += letter();
    return w;
  }

  // Half of the candidates: one of `custom` with letters dropped, replaced
  // or added about once in `rarity`; the other half: any word.
  std::string candidate(int i, const std::vector<std::string>& custom, std::size_t max, unsigned rarity) {
    std::string candidate = word(1, max);
    if (i % 2 != 0) return candidate;
    std::string edited;
    for (const char32_t c : unicode::decode(custom[rng_() % custom.size()])) {
      if (rng_() % rarity == 0) continue;
      edited += rng_() % rarity == 0 ? letter() : unicode::encode(c);
      if (rng_() % (rarity + 2) == 0) edited += letter();
    }
    return edited.empty() ? candidate : edited;
  }

 private:
  std::string letter() { return letters_[rng_() % letters_.size()]; }
  std::vector<std::string> letters_;
  std::mt19937 rng_;
};

// Runs `count` candidates against the plain rule; returns how many it replaced.
std::size_t agree_with_plain_rule(RandomWords& words, const std::vector<std::string>& custom, double threshold,
                                  int count, std::size_t max) {
  std::size_t replaced = 0;
  for (int i = 0; i < count; ++i) {
    const std::string candidate = words.candidate(i, custom, max, 6);
    const auto best = plain_best(candidate, custom, threshold);
    const std::string expected = best ? custom[*best] : candidate;
    EXPECT_EQ(correct_custom_words(candidate, custom, threshold), expected)
        << "candidate " << candidate << ", threshold " << threshold;
    replaced += best ? 1 : 0;
  }
  return replaced;
}

TEST(CustomWords, AgreesWithThePlainScoringRule) {
  RandomWords words({"a", "e", "o", "r", "s", "t", "n", "k", "v", "x", "h", "ä", "é"}, 42);
  std::vector<std::string> custom;
  for (int i = 0; i < 40; ++i) custom.push_back(words.word(3, 10));
  std::size_t replaced = 0;
  for (const double threshold : {0.18, 0.3, 0.6, 0.0, 1.5})
    replaced += agree_with_plain_rule(words, custom, threshold, 1500, 12);
  // The sample exercises both outcomes plenty.
  EXPECT_GT(replaced, 1000u);
  EXPECT_LT(replaced, 6500u);
}

// A vocabulary of thousands is looked up through an index; it must still
// give exactly what scoring every custom word gives, also when the same
// list is used again and after it changed.
TEST(CustomWords, LargeListsAgreeWithThePlainScoringRule) {
  RandomWords words({"a", "e", "i", "o", "r", "s", "t", "n", "k", "v", "x", "l", "ö", "ß"}, 7);
  std::vector<std::string> custom;
  for (int i = 0; i < 6000; ++i) custom.push_back(words.word(2, 16));
  std::size_t replaced = agree_with_plain_rule(words, custom, kDefaultWordCorrectionThreshold, 100, 18);
  custom[5] = words.word(6, 10);  // a changed list is indexed anew
  replaced += agree_with_plain_rule(words, custom, kDefaultWordCorrectionThreshold, 100, 18);
  EXPECT_GT(replaced, 40u);
  custom.push_back("New York");
  custom.push_back("Quorvixelan");
  EXPECT_EQ(correct_custom_words("we met in new york", custom), "we met in New York");
  EXPECT_EQ(correct_custom_words("quorvixelen", custom), "Quorvixelan");
}

TEST(SplitAffixes, LeadingAndTrailingNonAlphanumerics) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"hello", "", ""},        {"¿qué?", "¿", "?"}, {"«word»,", "«", "»,"}, {"9th.", "", "."},
      {"「東京」", "「", "」"}, {"—", "—", "—"},     {"...", "...", "..."},  {"", "", ""},
  };
  for (const auto& [word, prefix, suffix] : cases) {
    const auto [p, s] = split_affixes(word);
    EXPECT_EQ(p, prefix) << word;
    EXPECT_EQ(s, suffix) << word;
  }
}

}  // namespace
}  // namespace vellacor::audio_toolkit::text
