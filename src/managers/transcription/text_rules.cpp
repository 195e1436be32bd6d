/*
 * Maps the settings record and the selected model onto the toolkit's rule set and hands the text
 * over to it.
 */
#include "managers/transcription/text_rules.hpp"

#include "audio_toolkit/text/text_rules.hpp"

namespace vellacor::transcription {

std::string apply_post_recognition_text_rules(const model::ModelManager& models, const settings::AppSettings& s,
                                              std::string text) {
  const auto selected = models.get_model_info(s.selected_model);
  audio_toolkit::text::TextRules rules;
  // A model id missing from the catalogue counts as not Whisper.
  rules.whisper_model_selected = selected && selected->engine_type == model::EngineType::Whisper;
  rules.custom_words = s.custom_words;
  rules.word_correction_threshold = s.word_correction_threshold;
  rules.app_language = s.app_language;
  // The span only views the strings in `s`, which outlives this call.
  if (s.custom_filler_words) rules.custom_filler_words = std::span<const std::string>(*s.custom_filler_words);
  return audio_toolkit::text::apply_post_recognition_text_rules(std::move(text), rules);
}

}  // namespace vellacor::transcription
