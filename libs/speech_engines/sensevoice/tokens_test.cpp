/*
 * Runs the token parser, the base64 decoder, the greedy CTC decoder, the metadata number parsers
 * and the error texts on small literal inputs, so no model is needed. Table-driven tests pair an
 * input with its result, where an empty optional means that the input must be refused. Fallible
 * calls return std::expected, and the ASSERT after such a call guards the dereference that
 * follows. The tests share no state; the one that loads files writes them to a TempDir of its own.
 */
#include "speech_engines/sensevoice/tokens.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "speech_engines/sensevoice/decoder.hpp"
#include "speech_engines/sensevoice/model.hpp"
#include "speech_engines/sensevoice/test_fixtures.hpp"

namespace se = vellacor::speech_engines;
namespace sv = vellacor::speech_engines::sense_voice;
using Kind = se::SenseVoiceError::Kind;
using se::sense_voice_testing::TempDir;

TEST(SenseVoiceTokens, LinesAreCutAtTheirLastWhiteSpace) {
  const auto tokens = sv::parse_tokens(
      "<blank> 0\r\n"
      "two words 17\n"
      "\n"
      "   \u2581hello\t3  \n"
      "lonely\n"
      "text notanumber\n"
      "plus +4\n"
      "minus -2\n"
      "bad +-5\n"
      "replaced 8\n"
      "replacement 8\n"
      "ideographic\u30009\n"
      "last 10");
  const sv::TokenTable want{{0, "<blank>"}, {17, "two words"}, {3, "\u2581hello"}, {4, "plus"}, {-2, "minus"},
                            {8, "replacement"}, {9, "ideographic"}, {10, "last"}};
  EXPECT_EQ(tokens, want);
}

TEST(SenseVoiceTokens, LoadingNeedsReadableUtf8) {
  TempDir dir;
  dir.write("good.txt", "\u2581a 1\n\u2581b 2\n");
  // The bytes 0xFF and 0xFE occur nowhere in UTF-8. The first line is good, yet the whole file
  // must be refused instead of giving a table of one entry.
  dir.write("bad.txt", "\u2581a 1\n\xff\xfe 2\n");
  auto good = sv::load_tokens(dir.path() / "good.txt");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 2u);

  auto bad = sv::load_tokens(dir.path() / "bad.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::Io);
  EXPECT_EQ(bad.error().display(), "I/O error: stream did not contain valid UTF-8");

  // On Linux a directory can be opened for reading and only the read fails, so a loader that
  // checks just the open would take this for an empty file.
  std::filesystem::create_directory(dir.path() / "dir.txt");
  auto directory = sv::load_tokens(dir.path() / "dir.txt");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().display(), "I/O error: Is a directory");

  auto missing = sv::load_tokens(dir.path() / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::Io);
  EXPECT_TRUE(missing.error().display().starts_with("I/O error: ")) << missing.error().display();
}

TEST(SenseVoiceTokens, Base64IsStrictAndKeepsUndecodableTexts) {
  // "YQ==" carries the bits 011000 010000: eight of them make 'a' and the four left over are zero.
  // "YR==" ends in 010001, so its leftover bits are 0001; accepting it would let two texts stand
  // for the same byte.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"", ""},
      {"4paB5L2g5aW9", "\u2581你好"},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YQ", std::nullopt},      // padding required
      {"YR==", std::nullopt},    // stray bits
      {"YQ=a", std::nullopt},    // padding inside
      {"Y Q==", std::nullopt},   // not the alphabet
      {"YQ-_", std::nullopt},    // URL-safe alphabet is not standard
      {"@@", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sv::decode_base64(in), out) << in;

  // One entry for each outcome: decoded, not base64, and base64 whose bytes are not UTF-8. The
  // last two must keep their text unchanged.
  sv::TokenTable tokens{{1, "4paB5L2g5aW9"}, {2, "@@"}, {3, "/w=="}};  // /w== is the byte 0xFF
  sv::decode_base64_tokens(tokens);
  EXPECT_EQ(tokens, (sv::TokenTable{{1, "\u2581你好"}, {2, "@@"}, {3, "/w=="}}));
}

TEST(SenseVoiceDecoder, GreedyCtcEmitsChangesThatAreNotBlank) {
  // Per-frame maxima 5 5 0 5 7 7 with blank 0.
  const std::vector<std::size_t> best{5, 5, 0, 5, 7, 7};
  std::vector<float> data(best.size() * 8, -1.0f);
  // Rows are frames of 8 classes, so the winner of frame 1 sits at 1 * 8 + 5 = 13.
  for (std::size_t t = 0; t < best.size(); ++t) data[t * 8 + best[t]] = 2.0f;
  auto out = sv::ctc_greedy_decode({data, 1, best.size(), 8}, best.size(), 0);
  ASSERT_TRUE(out) << out.error().display();
  // The 5 of frame 1 repeats its predecessor and is dropped, while the blank at frame 2 ends the
  // run, so the 5 of frame 3 counts as new. Each frame number is where its run began: 7 is
  // reported at 4, not 5.
  EXPECT_EQ(out->ids, (std::vector<std::int64_t>{5, 5, 7}));
  EXPECT_EQ(out->frames, (std::vector<std::uint32_t>{0, 3, 4}));

  // Reading fewer frames stops early; another blank id changes what is skipped.
  out = sv::ctc_greedy_decode({data, 1, best.size(), 8}, 2, 5);
  ASSERT_TRUE(out);
  // Both frames read have class 5, which is now the blank. Finding no token is a success with an
  // empty result, not an error.
  EXPECT_TRUE(out->ids.empty());
}

TEST(SenseVoiceDecoder, TiesNotANumberAndMinusInfinity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> data{
      1.0f, 3.0f, 3.0f,  // the first maximum wins: 1
      nan,  -1.0f, 0.5f,  // not-a-number never wins: 2
      -inf, -inf, -inf,   // nothing above minus infinity: class 0
      nan,  nan,  nan,    // likewise
      -inf, 4.0f, nan,    // 1
  };
  auto out = sv::ctc_greedy_decode({data, 1, 5, 3}, 5, 2);
  ASSERT_TRUE(out);
  // With blank 2 the per-frame classes 1 2 0 0 1 lose the blank and the repeated 0. Class 0 is an
  // ordinary token here, so the frames without a usable maximum still emit it once.
  EXPECT_EQ(out->ids, (std::vector<std::int64_t>{1, 0, 1}));
  EXPECT_EQ(out->frames, (std::vector<std::uint32_t>{0, 2, 4}));
}

TEST(SenseVoiceDecoder, RefusesLogitsItCannotRead) {
  const std::vector<float> data(2 * 3 * 4, 0.0f);
  struct Case {
    sv::LogitsView view;
    std::size_t frames;
  };
  // Each view breaks one rule. The 24 values do fill the first shape, which leaves the batch of
  // two as the reason; the third has its full 12 values but only 3 of the 4 frames asked for; the
  // fourth has 10 values where 1 * 3 * 4 = 12 are needed.
  const std::vector<Case> cases{
      {{data, 2, 3, 4}, 3},                                   // two batch entries
      {{std::span<const float>(), 0, 3, 4}, 3},               // none
      {{std::span<const float>(data).first(12), 1, 3, 4}, 4},  // fewer frames than asked for
      {{std::span<const float>(data).first(10), 1, 3, 4}, 3},  // data short of the shape
  };
  for (const auto& c : cases) {
    auto out = sv::ctc_greedy_decode(c.view, c.frames, 0);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), Kind::Shape);
  }
}

TEST(SenseVoiceMetadata, IntegersAndFloatLists) {
  struct IntCase {
    std::string value;
    std::optional<std::int32_t> want;
    std::string error;
  };
  // Both ends of the 32-bit range are accepted and one step above is not. White space is refused,
  // unlike in the float lists below. The twenty-digit number does not fit 64 bits either, and must
  // still be reported as too small because of its sign.
  const std::vector<IntCase> ints{
      {"7", 7, ""},
      {"+7", 7, ""},
      {"-2147483648", -2147483648, ""},
      {"2147483647", 2147483647, ""},
      {" 7", std::nullopt, "Metadata error: Failed to parse 'k': invalid digit found in string"},
      {"7 ", std::nullopt, "Metadata error: Failed to parse 'k': invalid digit found in string"},
      {"-", std::nullopt, "Metadata error: Failed to parse 'k': invalid digit found in string"},
      {"", std::nullopt, "Metadata error: Failed to parse 'k': cannot parse integer from empty string"},
      {"2147483648", std::nullopt, "Metadata error: Failed to parse 'k': number too large to fit in target type"},
      {"-99999999999999999999", std::nullopt,
       "Metadata error: Failed to parse 'k': number too small to fit in target type"},
  };
  for (const auto& c : ints) {
    auto v = sv::parse_metadata_int("k", c.value);
    if (c.want) {
      ASSERT_TRUE(v) << c.value;
      EXPECT_EQ(*v, *c.want);
    } else {
      ASSERT_FALSE(v) << c.value;
      EXPECT_EQ(v.error().display(), c.error);
    }
  }

  struct FloatCase {
    std::string value;
    std::optional<std::vector<float>> want;
  };
  // The list is split at commas and each piece may have spaces around it. One bad or empty piece
  // refuses the whole list, so a trailing comma fails too.
  const std::vector<FloatCase> floats{
      {"1.5, -2", std::vector<float>{1.5f, -2.0f}},
      {" 3 ,+4e1,.5", std::vector<float>{3.0f, 40.0f, 0.5f}},
      {"1,,2", std::nullopt},
      {"1,", std::nullopt},
      {"", std::nullopt},
      {"1;2", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : floats) {
    auto v = sv::parse_metadata_floats("neg_mean", c.value);
    if (c.want) {
      ASSERT_TRUE(v) << c.value;
      // Exact comparison works because these values, such as 1.5 and 0.5, have exact binary forms.
      EXPECT_EQ(*v, *c.want);
    } else {
      ASSERT_FALSE(v) << c.value;
      EXPECT_EQ(v.error().kind(), Kind::Metadata);
      EXPECT_TRUE(v.error().display().starts_with("Metadata error: Failed to parse float in 'neg_mean': "))
          << v.error().display();
    }
  }
  // error() may only be read from a failed result; the loop above has already asserted that this
  // list is refused.
  EXPECT_EQ(sv::parse_metadata_floats("k", "1,,2").error().display(),
            "Metadata error: Failed to parse float in 'k': cannot parse float from empty string");
}

TEST(SenseVoiceError, Renderings) {
  const auto ort = se::SenseVoiceError::ort({2, "bad graph"});
  // The code 2 shows up only in the debug form; display and cause carry just the message.
  EXPECT_EQ(ort.display(), "ORT error: bad graph");
  EXPECT_EQ(ort.debug(), "Ort({ code: 2, message: \"bad graph\" })");
  EXPECT_EQ(ort.cause(), "bad graph");
  const auto tokens = se::SenseVoiceError::tokens_not_found("/m/tokens.txt");
  EXPECT_EQ(tokens.display(), "Tokens file not found: /m/tokens.txt");
  EXPECT_EQ(tokens.debug(), "TokensNotFound(\"/m/tokens.txt\")");
  // Only an error that wraps another one has a cause; a path is not one.
  EXPECT_FALSE(tokens.cause());
  EXPECT_EQ(se::SenseVoiceError::model_not_loaded().debug(), "ModelNotLoaded");
  EXPECT_EQ(se::SenseVoiceError::unknown_language("ja").display(), "Unknown language: ja");
}
