#pragma once
// The one engine the transcription manager holds, and the per-engine parts
// of loading and running it: Whisper on whisper.cpp, the others on ONNX
// Runtime.
#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "managers/model/model_info.hpp"
#include "settings/app_settings.hpp"
#include "speech_engines/common/engine.hpp"
#include "speech_engines/gigaam/engine.hpp"
#include "speech_engines/parakeet/engine.hpp"
#include "speech_engines/sensevoice/engine.hpp"
#include "speech_engines/moonshine/engine.hpp"
#include "speech_engines/moonshine_streaming/engine.hpp"
#include "speech_engines/whisper/whisper_engine.hpp"

namespace vellacor::transcription {

using LoadedEngine =
    std::variant<speech_engines::WhisperEngine, speech_engines::ParakeetEngine, speech_engines::MoonshineEngine,
                 speech_engines::StreamingMoonshineEngine, speech_engines::SenseVoiceEngine,
                 speech_engines::GigaAMEngine>;

struct EngineOptions {
  speech_engines::WhisperEngineOptions whisper;
};

// The engine of a model's type inside its failure texts: "whisper",
// "parakeet", "moonshine", "moonshine streaming", "SenseVoice", "gigaam".
std::string_view engine_load_label(model::EngineType type);

model::EngineType engine_type_of(const LoadedEngine& engine);

// A fresh engine of `type` loaded from `path`; on failure the text
// "Failed to load <label> model <id>: <engine error>".
std::expected<LoadedEngine, std::string> load_engine(model::EngineType type, const std::filesystem::path& path,
                                                     std::string_view model_id, const EngineOptions& options);

// One run with the parameters the settings ask for; on failure the text
// "<label> transcription failed: <engine error>". Exceptions pass through:
// the manager handles them as a faulted run.
// `stop` (may be null) ends a Whisper run early once it turns true; the
// other engines run to their end.
std::expected<speech_engines::TranscriptionResult, std::string> run_engine(LoadedEngine& engine,
                                                                           std::span<const float> samples,
                                                                           const settings::AppSettings& settings,
                                                                           const std::atomic<bool>* stop = nullptr);

// Whisper's options: language from selected_language ("auto" detects,
// "zh-Hans"/"zh-Hant" give "zh"), translate, the custom words joined with
// ", " as initial prompt (none without words), the fixed rest.
// Whisper keeps at most 224 tokens of a prompt and tokenises all of it
// first, which takes minutes for a list of millions of words; of a longer
// prompt it uses the last tokens. The prompt is the last custom words, in
// their order, that fit this many bytes with their separators (about four
// bytes to a token); a cut list is logged once.
inline constexpr std::size_t kMaxWhisperPromptBytes = 896;
std::optional<std::string> whisper_prompt_for(std::span<const std::string> custom_words);

speech_engines::WhisperInferenceParams whisper_params_for(const settings::AppSettings& settings);

// SenseVoice's language for selected_language: "zh" for zh, zh-Hans and
// zh-Hant; en, ja, ko and yue as they are; "auto" for anything else.
std::string sense_voice_language_for(std::string_view selected_language);

// SenseVoice's options: that language, inverse text normalisation always on.
speech_engines::SenseVoiceParams sense_voice_params_for(const settings::AppSettings& settings);

}  // namespace vellacor::transcription
