/*
 * Checks the tokenizer through its public interface: small JSON texts are written to a scratch
 * directory, loaded from there and decoded. The cases cover which vocabulary values count as ids,
 * how byte pieces and word marks turn into text, and which error kind and message each broken file
 * yields. Log messages are checked as well, for the counts reported while loading.
 */
#include "speech_engines/moonshine/tokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "speech_engines/moonshine/test_fixtures.hpp"

namespace se = vellacor::speech_engines;
namespace vlog = vellacor::log;
using Kind = se::MoonshineError::Kind;
using se::moonshine_testing::ScratchDir;

namespace {

// Ids 1 and 2 special; pieces cover words, byte pieces and near misses.
constexpr std::string_view kTokenizer = R"({
  "added_tokens": [
    {"id": 1, "content": "<s>", "special": true},
    {"id": 2, "content": "</s>", "special": true},
    {"id": 13, "content": "x", "special": "true"},
    {"id": 7, "content": "y", "special": false}
  ],
  "model": {"vocab": {
    "<s>": 1, "</s>": 2, "▁Hello": 3, "▁world": 4, "<0xE4>": 5, "<0xBD>": 6, "<0xA0>": 7,
    "<0X41>": 8, "<0x4G>": 9, "<0x+A>": 10, "▁": 11, "a▁b": 12, "plain": 13,
    "fraction": 5.0, "negative": -3, "text": "14", "exponent": 1e1
  }}
})";

// A failed load is recorded as a test failure, and an empty tokenizer is returned so that the
// calling test can still run on.
se::MoonshineTokenizer load(const ScratchDir& dir, std::string_view json) {
  auto t = se::MoonshineTokenizer::load(dir.write("tokenizer.json", json));
  EXPECT_TRUE(t) << (t ? "" : t.error().display());
  return t ? std::move(*t) : se::MoonshineTokenizer{};
}

}  // namespace

TEST(MoonshineTokenizer, DecodesPiecesBytesAndMarks) {
  ScratchDir dir;
  // Set up before load, so that it is in place when the loading messages are logged.
  vlog::Capture capture;
  const auto tokenizer = load(dir, kTokenizer);
  // Values 5.0, -3, "14" and 1e1 are not ids.
  EXPECT_EQ(tokenizer.vocabulary_size(), 13u);
  EXPECT_EQ(capture.count(vlog::Level::info, "Loaded 13 tokens from vocabulary"), 1u);
  EXPECT_EQ(tokenizer.special_ids(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(capture.count(vlog::Level::debug, "Found 2 special tokens"), 1u);

  // Ids 5, 6 and 7 hold the bytes E4 BD A0, which together form one character, while 5 or 7 alone
  // is invalid UTF-8. Ids 8 and 9 miss the byte form, by a capital X and by a G that is no hex
  // digit, and come out as written.
  const std::vector<std::pair<std::vector<std::int64_t>, std::string>> cases{
      {{1, 2}, ""},
      {{1, 3, 4, 2}, "Hello world"},
      {{5, 6, 7}, "\u4F60"},
      {{5}, "\uFFFD"},
      {{3, 5}, "Hello\uFFFD"},
      {{8, 9}, "<0X41><0x4G>"},
      {{10}, "\n"},
      {{11, 3}, " Hello"},  // of two leading spaces one stays
      {{12}, "a b"},
      {{13, 7}, "plain\uFFFD"},  // 13 is not special: its "special" is text
      {{99, 3, -1}, "Hello"},                                          // unknown ids vanish
      {{(std::int64_t{1} << 32) + 3}, "Hello"},                         // low 32 bits
  };
  for (const auto& [ids, text] : cases) EXPECT_EQ(tokenizer.decode(ids), text) << ::testing::PrintToString(ids);
}

TEST(MoonshineTokenizer, LaterKeyWinsASharedId) {
  ScratchDir dir;
  // The file lists "b" first, yet "b" wins: keys are visited in sorted order, so "a" is stored
  // first and then overwritten.
  const auto tokenizer = load(dir, R"({"model": {"vocab": {"b": 3, "a": 3}}})");
  const std::vector<std::int64_t> ids{3};
  EXPECT_EQ(tokenizer.decode(ids), "b");
  EXPECT_TRUE(tokenizer.special_ids().empty());
}

TEST(MoonshineTokenizer, LoadFailures) {
  ScratchDir dir;
  const auto missing = dir.path() / "tokenizer.json";
  auto absent = se::MoonshineTokenizer::load(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), Kind::TokenizerNotFound);
  EXPECT_EQ(absent.error().display(), "Tokenizer file not found: " + missing.string());

  struct Case {
    std::string json;
    std::string prefix;
  };
  // The first two fail in the parser, by text after the document and by empty input. The others
  // parse but hold no usable vocabulary; the one with 5.0 and -3 has entries and fails only after
  // each value has been rejected.
  const std::vector<Case> cases{
      {"{\"model\": {\"vocab\": {\"a\": 1}}} x", "Tokenization error: Failed to parse tokenizer JSON: "},
      {"", "Tokenization error: Failed to parse tokenizer JSON: "},
      {"{\"model\": {}}", "Tokenization error: No vocabulary found in tokenizer.json"},
      {"{\"model\": {\"vocab\": []}}", "Tokenization error: No vocabulary found in tokenizer.json"},
      {"{\"model\": {\"vocab\": {}}}", "Tokenization error: No vocabulary found in tokenizer.json"},
      {"{\"model\": {\"vocab\": {\"a\": 5.0, \"b\": -3}}}", "Tokenization error: No vocabulary found in tokenizer.json"},
      {"[1, 2]", "Tokenization error: No vocabulary found in tokenizer.json"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, since opening it for writing truncates the old content.
    auto t = se::MoonshineTokenizer::load(dir.write("bad.json", c.json));
    ASSERT_FALSE(t) << c.json;
    EXPECT_EQ(t.error().kind(), Kind::Tokenization) << c.json;
    EXPECT_TRUE(t.error().display().starts_with(c.prefix)) << c.json << " -> " << t.error().display();
  }

  // A directory of that name exists but cannot be read as a file.
  std::filesystem::create_directory(dir.path() / "dir.json");
  // Whether opening the directory or reading from it fails depends on the platform; both lead to
  // the same kind, so the message is not compared.
  auto unreadable = se::MoonshineTokenizer::load(dir.path() / "dir.json");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), Kind::Tokenization);
}

TEST(MoonshineTokenizer, AddedTokensThatAreNotAnArrayAreIgnored) {
  ScratchDir dir;
  const auto tokenizer = load(dir, R"({"added_tokens": {"id": 1}, "model": {"vocab": {"<s>": 1, "hi": 2}}})");
  const std::vector<std::int64_t> ids{1, 2};
  // Id 1 is not registered as special here, so its piece appears as plain text.
  EXPECT_EQ(tokenizer.decode(ids), "<s>hi");
}
