#pragma once
// The Moonshine engine: a whole recording at once through a Moonshine
// encoder-decoder exported to ONNX (encoder_model.onnx,
// decoder_model_merged.onnx and tokenizer.json in one directory). It gives no
// timed segments.
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "speech_engines/common/engine.hpp"
#include "speech_engines/moonshine/error.hpp"
#include "speech_engines/moonshine/model.hpp"

namespace vellacor::speech_engines {

class MoonshineEngine {
 public:
  MoonshineEngine() = default;
  ~MoonshineEngine();
  MoonshineEngine(MoonshineEngine&& other) noexcept;
  MoonshineEngine& operator=(MoonshineEngine&& other) noexcept;
  MoonshineEngine(const MoonshineEngine&) = delete;
  MoonshineEngine& operator=(const MoonshineEngine&) = delete;

  // Unloads first, so a failed load leaves the engine unloaded. Every load
  // configures the Base variant.
  std::expected<void, MoonshineError> load_model(const std::filesystem::path& directory);

  // 16 kHz mono samples, 0.1 s to 64 s.
  std::expected<TranscriptionResult, MoonshineError> transcribe(std::span<const float> samples);

  void unload_model();

  bool is_loaded() const { return model_ != nullptr; }
  MoonshineVariant variant() const { return variant_; }
  // The loaded model; null when unloaded.
  MoonshineModel* model() { return model_.get(); }

  // ceil(seconds x the variant's rate), in 32-bit floating point.
  static std::size_t max_length(std::size_t samples, MoonshineVariant variant);

 private:
  std::unique_ptr<MoonshineModel> model_;
  MoonshineVariant variant_ = MoonshineVariant::Tiny;
};

}  // namespace vellacor::speech_engines
