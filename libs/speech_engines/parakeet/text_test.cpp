#include "speech_engines/parakeet/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pk = vellacor::speech_engines::parakeet;

TEST(ParakeetVocabulary, IdsIndexADenseTableAndMalformedLinesAreSkipped) {
  const auto vocab = pk::parse_vocabulary(
      "<unk> 0\n"
      "▁the 1 extra fields\n"
      "<blk> 3\r\n"
      "bad x\n"
      "empty  4\n"
      "neg -5\n"
      "huge 18446744073709551616\n"
      "lonely\n"
      "plus +2   \n"
      "\n"
      "▁a▁b 0");  // the same id again, last line without a break
  ASSERT_TRUE(vocab);
  EXPECT_EQ(vocab->tokens, (std::vector<std::string>{" a b", " the", "plus", "<blk>"}));
  EXPECT_EQ(vocab->blank, 3);
}

TEST(ParakeetVocabulary, BlankIsOptionalHereAndTheLastOneWins) {
  EXPECT_FALSE(pk::parse_vocabulary("a 0\nb 1\n")->blank.has_value());
  EXPECT_EQ(pk::parse_vocabulary("<blk> 1\n<blk> 5\n")->blank, 5);
  EXPECT_EQ(pk::parse_vocabulary("")->tokens.size(), 1u);  // nothing kept: highest id 0
  // Leading white space belongs to the token, so " <blk>" is not the blank.
  EXPECT_FALSE(pk::parse_vocabulary(" <blk> 1\n")->blank.has_value());
  // An id no table can hold is reported instead of aborting.
  EXPECT_FALSE(pk::parse_vocabulary("<blk> 18446744073709551615\n"));
}

TEST(ParakeetDecoding, PicksTheLastHighestScoreAndNeverKeepsANaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> scores;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases{
      {{2.0f, 5.0f, 5.0f, 1.0f}, 2},
      {{7.0f}, 0},
      {{}, std::nullopt},
      {{3.0f, 1.0f, 2.0f}, 0},
      {{nan, 1.0f, 0.5f}, 1},
      {{1.0f, 9.0f, nan}, 2},  // a NaN at the end wins: nothing is strictly greater than it
      {{1.0f, nan, 0.5f}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pk::pick_token(c.scores), c.want) << ::testing::PrintToString(c.scores);
  }
}

TEST(ParakeetText, SpacesAreCleanedByWhatFollowsThem) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {" Hello, world.", "Hello, world."},
      {"  two", " two"},          // only the very first goes; the second precedes a word
      {"a , b", "a, b"},          // before punctuation
      {"end ", "end"},
      {"x\ty", "x y"},            // any white space before a word becomes one space
      {"now!  ok?", "now! ok?"},
      {" Привет мир", "Привет мир"},
      {"a\u00a0b", "a b"},        // Unicode white space
      {"", ""},
      {" ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pk::clean_spaces(in), want) << '"' << in << '"';
}

TEST(ParakeetText, TimedTokensGroupIntoWordsAndSentences) {
  // " Hello" "," " world" "." at frames 2, 5, 9 and 12.
  const std::vector<std::string> tokens{" Hello", ",", " world", "."};
  const std::vector<float> times{2 * 0.08f, 5 * 0.08f, 9 * 0.08f, 12 * 0.08f};
  const auto timed = pk::timed_tokens(tokens, times);
  ASSERT_EQ(timed.size(), 4u);
  EXPECT_FLOAT_EQ(timed[0].end, times[1]);
  EXPECT_EQ(timed[3].end, times[3] + 0.05f);

  const auto words = pk::group_words(timed);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text, "Hello,");
  EXPECT_EQ(words[0].start, times[0]);
  EXPECT_EQ(words[0].end, times[2]);
  EXPECT_EQ(words[1].text, "world.");
  EXPECT_EQ(words[1].start, times[2]);
  EXPECT_EQ(words[1].end, times[3] + 0.05f);

  const auto sentences = pk::group_sentences(words);
  ASSERT_EQ(sentences.size(), 1u);
  EXPECT_EQ(sentences[0].text, "Hello, world.");
  EXPECT_EQ(sentences[0].start, times[0]);
  EXPECT_FLOAT_EQ(sentences[0].end, 1.01f);
}

TEST(ParakeetText, BlankTokensJoinNoWordAndPunctuationInsideAWordEndsTheSentence) {
  const std::vector<std::string> tokens{"▁Dr", ".", " ", "No", "▁3", ".", "5", " x", "\t", "▁yes"};
  std::vector<float> times;
  for (std::size_t i = 0; i < tokens.size(); ++i) times.push_back(static_cast<float>(i));
  const auto timed = pk::timed_tokens(tokens, times);
  EXPECT_TRUE(timed[2].blank);
  EXPECT_TRUE(timed[8].blank);
  EXPECT_FALSE(timed[3].blank);

  const auto words = pk::group_words(timed);
  // "No" does not start a word, and the blank before it ends none.
  std::vector<std::string> texts;
  for (const auto& w : words) texts.push_back(w.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Dr.No", "3.5", "x", "yes"}));
  EXPECT_EQ(words[2].end, 8.0f);  // the blank token still starts where "x" ends
  EXPECT_FLOAT_EQ(words[3].end, 9.05f);

  const auto sentences = pk::group_sentences(words);
  ASSERT_EQ(sentences.size(), 3u);
  EXPECT_EQ(sentences[0].text, "Dr.No");
  EXPECT_EQ(sentences[1].text, "3.5");
  EXPECT_EQ(sentences[2].text, "x yes");
  EXPECT_EQ(sentences[2].start, 7.0f);
  EXPECT_TRUE(pk::group_sentences({}).empty());
  EXPECT_TRUE(pk::group_words({}).empty());
}
