#pragma once
// The Parakeet engine: a transducer model exported as three ONNX graphs
// (preprocessor, encoder, prediction-and-joint) plus "vocab.txt" in one
// directory. It recognises a whole recording at once and gives its sentences
// as timed segments.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "speech_engines/common/engine.hpp"
#include "speech_engines/parakeet/error.hpp"
#include "speech_engines/parakeet/model.hpp"

namespace vellacor::speech_engines {

class ParakeetEngine {
 public:
  ParakeetEngine() = default;
  ~ParakeetEngine() = default;
  ParakeetEngine(ParakeetEngine&&) noexcept = default;
  ParakeetEngine& operator=(ParakeetEngine&&) noexcept = default;
  ParakeetEngine(const ParakeetEngine&) = delete;
  ParakeetEngine& operator=(const ParakeetEngine&) = delete;

  // Swaps in the new model only once it is complete: a failed load keeps
  // whatever the engine held.
  std::expected<void, ParakeetError> load_model(const std::filesystem::path& dir);

  // 16 kHz mono samples; the segments are the sentences (an empty list when
  // nothing was recognised).
  std::expected<TranscriptionResult, ParakeetFailure> transcribe(std::span<const float> samples);

  void unload_model();

  bool is_loaded() const { return model_ != nullptr; }
  const std::optional<std::filesystem::path>& loaded_model_path() const { return loaded_path_; }
  const ParakeetModel* model() const { return model_.get(); }

 private:
  std::optional<std::filesystem::path> loaded_path_;
  std::unique_ptr<ParakeetModel> model_;
};

}  // namespace vellacor::speech_engines
