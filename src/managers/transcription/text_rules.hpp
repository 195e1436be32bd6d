#pragma once
// The text rules after recognition as the application applies them, to
// local and remote results alike: the selected model is looked up in the
// catalogue (a Whisper model already received the custom words as its
// prompt, so correction is skipped), then custom-word correction and
// filler-word removal run with the given settings record.
#include <string>

#include "managers/model/model_manager.hpp"
#include "settings/app_settings.hpp"

namespace vellacor::transcription {

std::string apply_post_recognition_text_rules(const model::ModelManager& models, const settings::AppSettings& settings,
                                              std::string text);

}  // namespace vellacor::transcription
