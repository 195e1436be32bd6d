/*
 * Corrects custom words where the settings allow it, then hands the result to filler removal.
 */
#include "audio_toolkit/text/text_rules.hpp"

namespace vellacor::audio_toolkit::text {

std::string apply_post_recognition_text_rules(std::string text, const TextRules& rules) {
  if (!rules.whisper_model_selected && !rules.custom_words.empty()) {
    text = correct_custom_words(text, rules.custom_words, rules.word_correction_threshold);
  }
  // Not conditional: even an empty filler list still collapses stutters and tidies white space.
  return remove_filler_words(text, rules.app_language, rules.custom_filler_words);
}

}  // namespace vellacor::audio_toolkit::text
