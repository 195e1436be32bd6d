#pragma once
// The SenseVoice engine: multilingual speech (Chinese, Cantonese, English,
// Japanese, Korean) through a SenseVoice CTC model exported to ONNX, or a
// FunASR Nano model of the same family. A model is a directory with
// "model.int8.onnx" or "model.onnx" and "tokens.txt". Results carry one timed
// segment per decoded token.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "speech_engines/common/engine.hpp"
#include "speech_engines/sensevoice/error.hpp"
#include "speech_engines/sensevoice/model.hpp"

namespace vellacor::speech_engines {

enum class SenseVoiceLanguage { Auto, Chinese, English, Japanese, Korean, Cantonese };

// "auto", "zh", "en", "ja", "ko", "yue".
std::string_view sense_voice_language_code(SenseVoiceLanguage language);
// The value's name: "Auto", "Chinese", ...
std::string_view sense_voice_language_name(SenseVoiceLanguage language);
// The language of a code, nullopt for any other text.
std::optional<SenseVoiceLanguage> sense_voice_language_from_code(std::string_view code);

struct SenseVoiceParams {
  SenseVoiceLanguage language = SenseVoiceLanguage::Auto;
  bool use_itn = true;  // inverse text normalisation: digits, punctuation
};

class SenseVoiceEngine {
 public:
  SenseVoiceEngine() = default;
  ~SenseVoiceEngine();
  SenseVoiceEngine(SenseVoiceEngine&& other) noexcept;
  SenseVoiceEngine& operator=(SenseVoiceEngine&& other) noexcept;
  SenseVoiceEngine(const SenseVoiceEngine&) = delete;
  SenseVoiceEngine& operator=(const SenseVoiceEngine&) = delete;

  // Unloads first, so a failed load leaves the engine unloaded.
  std::expected<void, SenseVoiceError> load_model(const std::filesystem::path& directory);

  // 16 kHz mono samples; too short for one stacked feature row (85 ms with
  // the usual model) gives the empty text without running the model.
  std::expected<TranscriptionResult, SenseVoiceError> transcribe(std::span<const float> samples,
                                                                 const SenseVoiceParams& params);

  void unload_model();

  bool is_loaded() const { return model_ != nullptr; }
  const std::optional<std::filesystem::path>& loaded_model_path() const { return loaded_path_; }
  // The loaded model; null when unloaded.
  const SenseVoiceModel* model() const { return model_.get(); }

 private:
  std::optional<std::filesystem::path> loaded_path_;
  std::unique_ptr<SenseVoiceModel> model_;
};

}  // namespace vellacor::speech_engines
