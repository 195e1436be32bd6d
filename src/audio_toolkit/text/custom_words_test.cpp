#include "audio_toolkit/text/custom_words.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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
