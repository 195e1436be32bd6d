#pragma once
// The streaming Moonshine engine: a whole recording per call through a
// streaming Moonshine model directory. It gives no timed segments.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "speech_engines/common/engine.hpp"
#include "speech_engines/moonshine/error.hpp"
#include "speech_engines/moonshine_streaming/model.hpp"

namespace vellacor::speech_engines {

// A MoonshineError, or the plain text of a call without a model.
class StreamingMoonshineError {
 public:
  StreamingMoonshineError(MoonshineError e) : v_(std::move(e)) {}  // NOLINT: implicit by design
  explicit StreamingMoonshineError(std::string text) : v_(std::move(text)) {}
  std::string display() const;
  const MoonshineError* moonshine() const { return std::get_if<MoonshineError>(&v_); }

 private:
  std::variant<MoonshineError, std::string> v_;
};

class StreamingMoonshineEngine {
 public:
  static constexpr float kDefaultRate = 6.5f;

  StreamingMoonshineEngine() = default;
  explicit StreamingMoonshineEngine(float rate) : rate_(rate) {}
  ~StreamingMoonshineEngine();
  StreamingMoonshineEngine(StreamingMoonshineEngine&& other) noexcept;
  StreamingMoonshineEngine& operator=(StreamingMoonshineEngine&& other) noexcept;
  StreamingMoonshineEngine(const StreamingMoonshineEngine&) = delete;
  StreamingMoonshineEngine& operator=(const StreamingMoonshineEngine&) = delete;

  // Unloads first, so a failed load leaves the engine unloaded.
  std::expected<void, MoonshineError> load_model(const std::filesystem::path& directory);
  std::expected<TranscriptionResult, StreamingMoonshineError> transcribe(std::span<const float> samples);
  void unload_model();

  bool is_loaded() const { return model_ != nullptr; }
  const std::optional<std::filesystem::path>& loaded_model_path() const { return loaded_path_; }
  StreamingMoonshineModel* model() { return model_.get(); }
  float rate() const { return rate_; }

 private:
  std::unique_ptr<StreamingMoonshineModel> model_;
  std::optional<std::filesystem::path> loaded_path_;
  float rate_ = kDefaultRate;
};

}  // namespace vellacor::speech_engines
