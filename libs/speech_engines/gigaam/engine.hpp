#pragma once
// The GigaAM engine: Russian speech through a GigaAM CTC model exported to
// ONNX as one file. It computes its own log-mel features, runs the model once
// over the whole recording and decodes greedily; it gives no timed segments.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "speech_engines/common/engine.hpp"
#include "speech_engines/common/fft_planner.hpp"
#include "speech_engines/gigaam/model.hpp"

namespace vellacor::speech_engines {

class GigaAMEngine {
 public:
  GigaAMEngine() = default;
  ~GigaAMEngine();
  GigaAMEngine(GigaAMEngine&& other) noexcept;
  GigaAMEngine& operator=(GigaAMEngine&& other) noexcept;
  GigaAMEngine(const GigaAMEngine&) = delete;
  GigaAMEngine& operator=(const GigaAMEngine&) = delete;

  // Unloads first, so a failed load leaves the engine unloaded.
  std::expected<void, EngineError> load_model(const std::filesystem::path& path);

  // 16 kHz mono samples; fewer than one 20 ms frame give the empty text
  // without running the model.
  std::expected<TranscriptionResult, EngineError> transcribe(std::span<const float> samples);

  void unload_model();

  bool is_loaded() const { return model_ != nullptr; }
  const std::optional<std::filesystem::path>& loaded_model_path() const { return loaded_path_; }
  // The loaded model, for feature checks; null when unloaded.
  const GigaAMModel* model() const { return model_.get(); }

 private:
  FftPlanner planner_;
  std::optional<std::filesystem::path> loaded_path_;
  std::unique_ptr<GigaAMModel> model_;
};

}  // namespace vellacor::speech_engines
