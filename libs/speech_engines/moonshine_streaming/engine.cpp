/*
 * Owns at most one loaded streaming model and turns samples into text by running the model and
 * decoding its ids with the model's tokenizer. load_model() must succeed before transcribe(),
 * which otherwise returns an error. The model and its path are set and cleared together.
 */
#include "speech_engines/moonshine_streaming/engine.hpp"

#include <new>
#include <utility>

#include "core/log.hpp"

namespace vellacor::speech_engines {

namespace {
const std::string& log_target() {
  static const std::string target = engine_log_target("moonshine_streaming");
  return target;
}
}  // namespace

std::string StreamingMoonshineError::display() const {
  // The variant holds either a MoonshineError or a plain message.
  if (const auto* e = std::get_if<MoonshineError>(&v_)) return e->display();
  return std::get<std::string>(v_);
}

StreamingMoonshineEngine::~StreamingMoonshineEngine() { unload_model(); }

StreamingMoonshineEngine::StreamingMoonshineEngine(StreamingMoonshineEngine&& other) noexcept
    : model_(std::move(other.model_)),
      loaded_path_(std::exchange(other.loaded_path_, std::nullopt)),
      rate_(other.rate_) {}

StreamingMoonshineEngine& StreamingMoonshineEngine::operator=(StreamingMoonshineEngine&& other) noexcept {
  // Without this check a self-move would unload the very model it should keep.
  if (this != &other) {
    unload_model();
    model_ = std::move(other.model_);
    loaded_path_ = std::exchange(other.loaded_path_, std::nullopt);
    rate_ = other.rate_;
  }
  return *this;
}

std::expected<void, MoonshineError> StreamingMoonshineEngine::load_model(const std::filesystem::path& directory) {
  // The old model goes before the new one is read, so a failed load leaves the engine empty and at
  // the default rate.
  unload_model();
  rate_ = kDefaultRate;
  auto model = StreamingMoonshineModel::load(directory);
  if (!model) return std::unexpected(std::move(model.error()));
  log::info(log_target(), "Loaded streaming model from {}", directory.string());
  try {
    model_ = std::make_unique<StreamingMoonshineModel>(std::move(*model));
  } catch (const std::bad_alloc&) {
    return std::unexpected(MoonshineError::ort(OrtError{ORT_FAIL, "out of memory"}));
  }
  // Set last, so a path is recorded only once the model is in place.
  loaded_path_ = directory;
  log::info(log_target(), "Loaded Moonshine streaming model from {}", directory.string());
  return {};
}

std::expected<TranscriptionResult, StreamingMoonshineError> StreamingMoonshineEngine::transcribe(
    std::span<const float> samples) {
  if (!model_) return std::unexpected(StreamingMoonshineError(std::string("Streaming model not loaded")));
  log::debug(log_target(), "Transcribing {} samples ({:.2f}s) with streaming model", samples.size(),
             static_cast<double>(samples.size()) / 16000.0);
  auto ids = model_->transcribe(samples, rate_);
  if (!ids) return std::unexpected(StreamingMoonshineError(std::move(ids.error())));
  return TranscriptionResult{model_->tokenizer().decode(*ids), std::nullopt};
}

void StreamingMoonshineEngine::unload_model() {
  // Makes repeated calls harmless, including the one from the destructor after a move.
  if (!model_) return;
  log::debug(log_target(), "Unloading Moonshine streaming model");
  model_.reset();
  loaded_path_.reset();
}

}  // namespace vellacor::speech_engines
