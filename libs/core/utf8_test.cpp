/*
 * Checks the UTF-8 functions against tables of byte strings, most of the interest being in where
 * broken input is split. Decoding is walked the way the library's own loops do it, validation is
 * compared by position and error length, and trimming is tried with white space beyond ASCII.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

using namespace vellacor::core;

TEST(Utf8, DecodingTakesMaximalInvalidSubparts) {
  struct Case {
    std::string text;
    std::vector<std::pair<char32_t, std::size_t>> chars;  // code point (U+FFFD when invalid), length
  };
  // E2 82 is a proper beginning of a character, so both bytes form one subpart. ED may only be
  // followed by 80 to 9F, so in ED A0 80 the lead stands alone and the two other bytes each fail
  // by themselves.
  const Case cases[] = {
      {"a\xC3\xA9", {{'a', 1}, {0xE9, 2}}},
      {"\xE6\xB1\x89\xF0\x9F\x98\x80", {{0x6C49, 3}, {0x1F600, 4}}},
      {"\xE2\x82", {{0xFFFD, 2}}},                  // cut short: one subpart
      {"\xE2\x41", {{0xFFFD, 1}, {'A', 1}}},        // bad second byte
      {"\xC0\xAF", {{0xFFFD, 1}, {0xFFFD, 1}}},     // overlong lead is never valid
      {"\xED\xA0\x80", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},  // a surrogate
      {"\xF4\x90\x80\x80", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},  // beyond U+10FFFF
      {"\x80z", {{0xFFFD, 1}, {'z', 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    std::vector<std::pair<char32_t, std::size_t>> got;
    for (std::size_t i = 0; i < c.text.size();) {
      const auto d = decode_utf8(c.text, i);
      // Holds only because no row contains a correctly encoded U+FFFD, which would decode as valid
      // with that same code point.
      EXPECT_EQ(d.valid, d.cp != 0xFFFD);
      got.emplace_back(d.cp, d.len);
      i += d.len;
    }
    EXPECT_EQ(got, c.chars);
  }
}

TEST(Utf8, ValidationReportsWhereAndHowTheTextBreaks) {
  // An error length is given only when more input could not help: F0 9F 98 lacks one byte, but the
  // "z" after it rules out completion, so all three bytes are the fault.
  const std::pair<std::string, std::optional<Utf8Fault>> cases[] = {
      {"", std::nullopt},
      {"plain \xE6\xB1\x89", std::nullopt},
      {"ab\xE6\xB1", Utf8Fault{2, std::nullopt}},  // could still be completed
      {"ab\xF0", Utf8Fault{2, std::nullopt}},
      {"ab\xE6\x41", Utf8Fault{2, 1}},
      {"ab\xF0\x9F\x98z", Utf8Fault{2, 3}},
      {"\xFF", Utf8Fault{0, 1}},
      {"\x80", Utf8Fault{0, 1}},
      {"\xC3\xA9\xED\xA0\x80", Utf8Fault{2, 1}},
  };
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(find_invalid_utf8(text), fault);
    EXPECT_EQ(is_valid_utf8(text), !fault);
  }
  // The cut-off pair E2 82 becomes one replacement, not two: five bytes in, eight out.
  EXPECT_EQ(to_valid_utf8("a\xE2\x82z\xFF"), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n text \r", "text"},
      {"\xE3\x80\x80\xC2\xA0wide\xE2\x80\xA8\xC2\x85", "wide"},  // ideographic space, NBSP, LS, NEL
      {"\xE2\x80\x8B" "zero width\xE2\x80\x8B", "\xE2\x80\x8B" "zero width\xE2\x80\x8B"},  // not White_Space
      {" \xFF ", "\xFF"},                                           // invalid bytes are kept
      {" inner  space ", "inner  space"},
      {"\xE2\x80\x80\xE2\x80\x8A", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(::testing::PrintToString(in));
    EXPECT_EQ(trim_unicode_white_space(in), out);
  }
  EXPECT_EQ(trim_unicode_white_space_start("  a "), "a ");
  EXPECT_EQ(trim_unicode_white_space_end("  a "), "  a");
  // U+200B is called a space but lacks the White_Space property, unlike U+3000.
  EXPECT_TRUE(is_unicode_white_space(0x3000));
  EXPECT_FALSE(is_unicode_white_space(0x200B));
}
