#pragma once
// A loaded GigaAM CTC model: its ONNX Runtime session and the tables of its
// log-mel front end, with the greedy CTC decoder over the model's built-in
// vocabulary.
#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech_engines/common/engine.hpp"
#include "speech_engines/common/fft_planner.hpp"

namespace vellacor::speech_engines {

namespace gigaam {
inline constexpr std::size_t kSampleRate = 16000;
inline constexpr std::size_t kFrameLength = 320;  // 20 ms
inline constexpr std::size_t kHop = 160;          // 10 ms
inline constexpr std::size_t kFftSize = 320;
inline constexpr std::size_t kBins = kFftSize / 2 + 1;
inline constexpr std::size_t kMelBands = 64;
inline constexpr float kLogFloor = 1e-9f;
inline constexpr float kLogCeiling = 1e9f;
// Class ids from here on are the CTC blank.
inline constexpr std::size_t kBlank = 256;
}  // namespace gigaam

// Id = position. Id 0 is the unknown token; "▁" (U+2581) starts a word.
extern const std::array<std::string_view, 256> GIGAAM_VOCABULARY;

// The log-mel features of one recording, band-major: all frames of band 0,
// then band 1, and so on.
struct LogMel {
  std::size_t frames = 0;
  std::vector<float> values;  // kMelBands * frames

  float at(std::size_t band, std::size_t frame) const { return values[band * frames + frame]; }
};

// A [batch, frames, classes] array of per-frame log-probabilities.
struct LogProbsView {
  std::span<const float> data;
  std::size_t batch = 0;
  std::size_t frames = 0;
  std::size_t classes = 0;
};

class GigaAMModel {
 public:
  // Opens the session and builds the window, the filterbank and the FFT plan;
  // logs the model's inputs and outputs.
  static std::expected<GigaAMModel, EngineError> open(const std::filesystem::path& path, FftPlanner& planner);

  GigaAMModel(GigaAMModel&&) noexcept = default;
  GigaAMModel& operator=(GigaAMModel&&) = delete;

  // 64 x T features; recordings shorter than one frame have none.
  LogMel log_mel(std::span<const float> samples) const;

  // Runs the model over the features and returns the decoded text.
  std::expected<std::string, EngineError> infer(const LogMel& features);

  // Greedy CTC decoding of batch row 0. An array without a row (or whose
  // data does not match its shape) cannot be decoded.
  static std::expected<std::string, EngineError> decode(const LogProbsView& log_probs);

  const std::array<float, gigaam::kFrameLength>& window() const { return window_; }
  // kMelBands rows of kBins weights.
  std::span<const float> filterbank() const { return filterbank_; }

 private:
  GigaAMModel(Ort::Session session, std::shared_ptr<const FftPlan> fft);

  // Tables first and the session after them, so that the session is freed
  // before its tables; the notice comes last and logs before either.
  std::array<float, gigaam::kFrameLength> window_{};
  std::vector<float> filterbank_;
  std::shared_ptr<const FftPlan> fft_;
  Ort::Session session_;
  std::string output_name_;  // the session's first output; empty when it has none
  DropNotice drop_notice_;
};

}  // namespace vellacor::speech_engines
