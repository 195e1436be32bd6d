/*
 * Checks the text helpers directly, with inputs chosen at the borders of each rule: neighbouring
 * code points, incomplete sequences, near-miss placeholders and empty strings.
 */
#include "llm_client/text.hpp"

#include <gtest/gtest.h>

using namespace vellacor::llm_client;

TEST(ZeroWidth, AllFourGoAndNothingElseChanges) {
  EXPECT_EQ(strip_zero_width_characters("h\u200be\u200bl\u200bl\u200bo"), "hello");
  EXPECT_EQ(strip_zero_width_characters("\ufeffa\u200cb\u200dc\u200b"), "abc");
  // Neighbours of the four (U+200A, U+200E, U+2060, U+FEFE) and other text stay.
  const std::string kept = "caf\u00e9 \u200a\u200e\u2060\ufefe \xe2\x80 \xef\xbb end \U0001F600";
  // The incomplete sequences e2 80 and ef bb share their first two bytes with the removed
  // characters and must still survive.
  EXPECT_EQ(strip_zero_width_characters(kept), kept);
  EXPECT_EQ(strip_zero_width_characters(""), "");
}

TEST(Placeholder, ReplacedLeftToRightVerbatim) {
  struct Case {
    std::string prompt, transcription, expected;
  };
  // In "$${output}}" only the inner "${output}" matches, which leaves "$" and "}" around the "v".
  // "${outpu}" is no match at all.
  const Case cases[] = {
      {"Fix: ${output}", "hello", "Fix: hello"},
      {"${output} and ${output}", "x", "x and x"},
      {"${output}${output}", "ab", "abab"},
      {"No placeholder here", "lost", "No placeholder here"},
      // The inserted text is not searched again, nor escaped.
      {"[${output}]", "${output} \"quoted\" \\n", "[${output} \"quoted\" \\n]"},
      {"$${output}}", "v", "$v}"},
      {"${outpu}", "v", "${outpu}"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_output_placeholder(c.prompt, c.transcription), c.expected) << c.prompt;
}

TEST(Placeholder, RemovedThenTrimmedForTheSystemPrompt) {
  EXPECT_EQ(prompt_without_placeholder("  Clean this up:\n${output}\n"), "Clean this up:");
  EXPECT_EQ(prompt_without_placeholder("${output}"), "");
  // Only the ends are trimmed: the two spaces that surrounded the placeholder both stay.
  EXPECT_EQ(prompt_without_placeholder("\u3000Keep ${output} inner  spaces\u00a0"), "Keep  inner  spaces");
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_whitespace(" \t\n\r\v\f\u0085\u2028 a b \u2003"), "a b");
  EXPECT_EQ(trim_whitespace("   "), "");
  EXPECT_EQ(trim_whitespace(""), "");
  EXPECT_EQ(trim_whitespace("\u200bword\u200b"), "\u200bword\u200b");  // zero-width space is not white space
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(to_valid_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(to_valid_utf8("\xc3"), "\xef\xbf\xbd");
  // Each stray continuation byte gets a replacement of its own; a run is not merged into one.
  EXPECT_EQ(to_valid_utf8("a\x80\x80z"), "a\xef\xbf\xbd\xef\xbf\xbdz");
  // This would encode a value above U+10FFFF, so it is invalid from its second byte on and all
  // four bytes are replaced one by one.
  EXPECT_EQ(to_valid_utf8("\xf4\x90\x80\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}
