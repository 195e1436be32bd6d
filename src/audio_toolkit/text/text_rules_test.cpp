#include "audio_toolkit/text/text_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellacor::audio_toolkit::text {
namespace {

struct Case {
  bool whisper;
  std::vector<std::string> custom_words;
  std::string text;
  std::string expected;
};

TEST(TextRules, CorrectionThenFillerRemoval) {
  const Case cases[] = {
      // Both rules: the filler goes after the custom word is in place.
      {false, {"Trenavolt"}, "Um, I use trenavold. Uh.", "I use Trenavolt."},
      // A Whisper model got the custom words as its prompt: no correction,
      // but fillers still go.
      {true, {"Quorvix"}, "quorvx um here", "quorvx here"},
      {false, {"Quorvix"}, "quorvx um here", "Quorvix here"},
      // Nothing to correct with: only fillers.
      {false, {}, "quorvx um here", "quorvx here"},
      // Line breaks survive either way; spaces are tidied per line.
      {false, {"Quorvix"}, "a\nb  c", "a\nb c"},
      {false, {}, "a\nb  c", "a\nb c"},
      {true, {"Quorvix"}, "a\r\nb  c", "a\nb c"},
      {false, {"Quorvix"}, "um quorvx\r\n\r\nuh, next", "Quorvix\n\nnext"},
      {false, {"Quorvix"}, "", ""},
  };
  for (const auto& c : cases) {
    const TextRules rules{.whisper_model_selected = c.whisper, .custom_words = c.custom_words, .app_language = "en"};
    EXPECT_EQ(apply_post_recognition_text_rules(c.text, rules), c.expected) << c.text;
  }
}

TEST(TextRules, PassesThresholdAndFillerSettingsOn) {
  const std::vector<std::string> words{"Gavrinto"};
  const std::vector<std::string> fillers{"tja"};
  TextRules rules{.custom_words = words, .word_correction_threshold = 0.125, .app_language = "de"};
  EXPECT_EQ(apply_post_recognition_text_rules("gavrito, äh, tja", rules), "gavrito, tja");
  rules.word_correction_threshold = 0.13;
  rules.custom_filler_words = fillers;
  EXPECT_EQ(apply_post_recognition_text_rules("gavrito, äh, tja", rules), "Gavrinto, äh,");
}

}  // namespace
}  // namespace vellacor::audio_toolkit::text
