/*
 * Manages the life of one loaded model and passes recordings through it: samples become log-mel
 * features, and the model turns those into text. `load_model` has to succeed before `transcribe`,
 * which otherwise reports that no model is loaded. The model pointer and the path are set and
 * cleared together, and loading, move assignment and destruction all release the old model through
 * `unload_model`.
 */
#include "speech_engines/gigaam/engine.hpp"

#include <new>
#include <utility>

#include "core/log.hpp"

namespace vellacor::speech_engines {

namespace {
const std::string& log_target() {
  static const std::string target = engine_log_target("gigaam");
  return target;
}
}  // namespace

GigaAMEngine::~GigaAMEngine() { unload_model(); }

GigaAMEngine::GigaAMEngine(GigaAMEngine&& other) noexcept
    : planner_(std::move(other.planner_)),
      loaded_path_(std::exchange(other.loaded_path_, std::nullopt)),
      model_(std::move(other.model_)) {}

GigaAMEngine& GigaAMEngine::operator=(GigaAMEngine&& other) noexcept {
  // Without this test, self-assignment would unload the very model it is meant to keep.
  if (this != &other) {
    unload_model();
    planner_ = std::move(other.planner_);
    loaded_path_ = std::exchange(other.loaded_path_, std::nullopt);
    model_ = std::move(other.model_);
  }
  return *this;
}

std::expected<void, EngineError> GigaAMEngine::load_model(const std::filesystem::path& path) {
  unload_model();
  if (!model_file_exists(path)) return std::unexpected(EngineError::model_not_found(path.string()));
  log::info(log_target(), "Loading GigaAM model from {}...", path.string());
  auto model = GigaAMModel::open(path, planner_);
  if (!model) return std::unexpected(std::move(model.error()));
  try {
    model_ = std::make_unique<GigaAMModel>(std::move(*model));
  } catch (const std::bad_alloc&) {
    return std::unexpected(EngineError::ort(OrtError{ORT_FAIL, "out of memory"}));
  }
  // Set only once the model is in place, so no failed load leaves a path behind.
  loaded_path_ = path;
  log::info(log_target(), "Loaded GigaAM model from {}", path.string());
  return {};
}

std::expected<TranscriptionResult, EngineError> GigaAMEngine::transcribe(std::span<const float> samples) {
  if (!model_) return std::unexpected(EngineError::model_not_loaded());
  log::debug(log_target(), "Transcribing {} samples ({:.2f}s)", samples.size(),
             static_cast<double>(samples.size()) / static_cast<double>(gigaam::kSampleRate));
  LogMel features;
  try {
    // Feature extraction allocates in proportion to the recording, so running out of memory is
    // turned into an error here.
    features = model_->log_mel(samples);
  } catch (const std::bad_alloc&) {
    return std::unexpected(EngineError::ort(OrtError{ORT_FAIL, "out of memory"}));
  }
  // Too few samples for one frame is a success with empty text, and the model is not run.
  if (features.frames == 0) return TranscriptionResult{};
  auto text = model_->infer(features);
  if (!text) return std::unexpected(std::move(text.error()));
  return TranscriptionResult{std::move(*text), std::nullopt};
}

void GigaAMEngine::unload_model() {
  // Makes repeated calls silent, including the destructor's call on an engine already unloaded or
  // moved from.
  if (!model_) return;
  log::debug(log_target(), "Unloading GigaAM model");
  model_.reset();
  loaded_path_.reset();
}

}  // namespace vellacor::speech_engines
