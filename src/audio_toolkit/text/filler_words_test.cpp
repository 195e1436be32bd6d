#include "audio_toolkit/text/filler_words.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vellacor::audio_toolkit::text {
namespace {

using ::testing::ElementsAre;

struct Case {
  std::string language;
  std::string text;
  std::string expected;
};

void expect_cases(const std::vector<Case>& cases, std::optional<std::vector<std::string>> custom = std::nullopt) {
  std::optional<std::span<const std::string>> list;
  if (custom) list = *custom;
  for (const auto& c : cases) {
    EXPECT_EQ(remove_filler_words(c.text, c.language, list), c.expected)
        << "language: " << c.language << ", text: " << c.text;
  }
}

TEST(FillerWords, BuiltInListsByInterfaceLanguage) {
  expect_cases({
      {"en", "So, um, I think. Uh.", "So, I think."},
      {"en-US", "hmm, hm. mh okay", "okay"},
      {"en_GB", "Ha, funny", "funny"},
      // Case-insensitive on German letters too.
      {"de-DE", "Ähm, das ist gut", "das ist gut"},
      {"de", "ÄH, also, äh. gut", "also, gut"},
      // Only whole words: the "äh" inside a word stays.
      {"de", "Hähnchen, äh, bitte", "Hähnchen, bitte"},
      // French has no "um".
      {"fr", "um okay", "um okay"},
      {"fr", "Euh, bonjour", "bonjour"},
      // Cyrillic words between Cyrillic boundaries.
      {"ru", "Хм, ну ммм. да", "ну да"},
      {"uk", "ХМ, добре", "добре"},
      {"ru", "хмель хм", "хмель"},
      // The default list has no "um", "eh" or "ha".
      {"EN", "um eh ha uh", "um eh ha"},
      {"yue", "um uhm", "um"},
      {"", "um uhh", "um"},
      {"zh-Hans", "hmm 好的 uh", "好的 uh"},
      {"ja", "mmm はい", "はい"},
      // A filler inside a hyphenated word: the hyphen is a boundary.
      {"en", "uh-oh", "-oh"},
      // One comma or full stop goes with the filler, no more.
      {"en", "um,, okay", ", okay"},
      {"en", "Um... okay", ".. okay"},
  });
}

TEST(FillerWords, ListSelection) {
  EXPECT_EQ(builtin_filler_words("en").size(), 15u);
  EXPECT_EQ(builtin_filler_words("en-US").data(), builtin_filler_words("en").data());
  EXPECT_EQ(builtin_filler_words("de_AT").front(), "äh");
  EXPECT_EQ(builtin_filler_words("cs").data(), builtin_filler_words("it").data());
  EXPECT_EQ(builtin_filler_words("uk").front(), "хм");
  EXPECT_THAT(builtin_filler_words("zh-Hant"), ElementsAre("hmm", "mmm"));
  EXPECT_THAT(builtin_filler_words("vi"), ElementsAre("hmm", "mmm", "hm"));
  EXPECT_THAT(builtin_filler_words("pt-BR"), ElementsAre("ahm", "hmm", "mmm", "hm"));
  EXPECT_THAT(builtin_filler_words("es"), ElementsAre("ehm", "mmm", "hmm", "hm"));
  EXPECT_EQ(builtin_filler_words("de-").front(), "äh");
  // Upper case, other lengths and unknown codes get the default list.
  for (const auto code : {"EN", "yue", "", "e", "-en", "english", "xx"}) {
    EXPECT_THAT(builtin_filler_words(code),
                ElementsAre("uh", "uhm", "umm", "uhh", "uhhh", "ah", "hmm", "hm", "mmm", "mm", "mh", "ehh"))
        << code;
  }
}

TEST(FillerWords, CustomListReplacesBuiltIns) {
  expect_cases({{"en", "um, also tja, gut", "um, also gut"}}, std::vector<std::string>{"tja"});
  // Present but empty: nothing is removed, white space and stutters are
  // still tidied.
  expect_cases({{"en", " um  hello\tI I I ", "um hello I"}}, std::vector<std::string>{});
}

// Compiled patterns are kept between calls: each call still removes what
// its own list names.
TEST(FillerWords, EachCallUsesItsOwnList) {
  std::vector<std::string> custom = {"tja"};
  EXPECT_EQ(remove_filler_words("um tja gut", "en", custom), "um gut");
  custom[0] = "gut";
  EXPECT_EQ(remove_filler_words("um tja gut", "en", custom), "um tja");
  EXPECT_EQ(remove_filler_words("um tja gut", "en"), "tja gut");
  EXPECT_EQ(remove_filler_words("äh tja gut", "de"), "tja gut");
  EXPECT_EQ(remove_filler_words("um tja gut", "en", custom), "um tja");
}

// A blank entry would become a pattern of two word boundaries and strip the
// comma or full stop after every word; a blank of spaces would glue words
// together.
TEST(FillerWords, BlankCustomEntriesAreSkipped) {
  expect_cases({{"en", "Well, um, fine. Thanks.", "Well, fine. Thanks."}},
               std::vector<std::string>{"", "um", "  ", "\t"});
  expect_cases({{"en", "a, b. c", "a, b. c"}}, std::vector<std::string>{""});
}

TEST(FillerWords, CustomEntriesAreLiteral) {
  // No meta character keeps its meaning: "a.b" is not "a, any, b" and
  // "a|b" is not an alternation.
  expect_cases({{"en", "axb a.b c", "axb c"}}, std::vector<std::string>{"a.b"});
  expect_cases({{"en", "a b a|b", "a b"}}, std::vector<std::string>{"a|b"});
  expect_cases({{"en", "xyz x(y)z foo", "xyz foo"}}, std::vector<std::string>{"x(y)z"});
}

TEST(FillerWords, SimpleCaseFolding) {
  // "ß" and "ẞ" fold to each other, never to "ss"; "ſ" folds to "s".
  expect_cases({{"de", "STRASSE Straße STRAẞE", "STRASSE"}}, std::vector<std::string>{"straße"});
  expect_cases({{"en", "ß ſs SS", "ß"}}, std::vector<std::string>{"ss"});
}

TEST(FillerWords, Stutters) {
  expect_cases({
      {"en", "I I I mean", "I mean"},
      {"en", "no no no", "no"},
      {"en", "A a a", "A"},
      {"en", "I I I I think", "I think"},
      {"en", "no no", "no no"},
      {"en", "I I x I", "I I x I"},
      {"en", "the the the", "the the the"},  // three letters
      {"en", "1 1 1", "1 1 1"},              // digits are not letters
      {"en", "I, I, I", "I, I, I"},          // nor are commas
      {"ru", "я я я думаю", "я думаю"},      // two bytes
      {"ru", "да да да", "да да да"},        // four bytes
      {"de", "ö Ö ö gut", "ö gut"},
      // A filler removed first can make a stutter.
      {"en", "I um I I go", "I go"},
  });
}

TEST(FillerWords, LinesKeepTheirBreaks) {
  expect_cases({
      {"en", "um hello\n\nworld", "hello\n\nworld"},
      {"en", "um hello\r\nworld uh\r\n", "hello\nworld\n"},
      {"en", "\r\n", "\n"},
      {"en", " a \t b  \n  c", "a b\nc"},
      {"en", "a\u00A0\u2003b", "a b"},
      {"en", "um uh", ""},
      {"en", "um\nuh.\n", "\n\n"},
      {"en", "", ""},
  });
}

}  // namespace
}  // namespace vellacor::audio_toolkit::text
