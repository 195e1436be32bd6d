#pragma once
// The one entry to the text rules after recognition, for local and remote
// results alike: custom-word correction, then filler-word removal.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio_toolkit/text/custom_words.hpp"
#include "audio_toolkit/text/filler_words.hpp"

namespace vellacor::audio_toolkit::text {

// The settings the rules read, taken from one fresh settings record by the
// caller. The caller also asks the model catalogue for the selected model:
// when it exists and runs on the Whisper engine, correction is skipped,
// because that engine already received the custom words as its prompt.
// This holds whichever back end produced the text.
struct TextRules {
  bool whisper_model_selected = false;
  std::span<const std::string> custom_words;
  double word_correction_threshold = kDefaultWordCorrectionThreshold;
  std::string_view app_language;
  std::optional<std::span<const std::string>> custom_filler_words;
};

std::string apply_post_recognition_text_rules(std::string text, const TextRules& rules);

}  // namespace vellacor::audio_toolkit::text
