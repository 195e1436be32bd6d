#pragma once
// A loaded Parakeet transducer model: the preprocessor, encoder and
// prediction-and-joint sessions of one model directory and its vocabulary,
// with the recognition of a batch of waveforms by greedy transducer search.
#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech_engines/common/engine.hpp"
#include "speech_engines/parakeet/error.hpp"

namespace vellacor::speech_engines {

// One batch row of a recognition.
struct TimestampedResult {
  std::string text;               // cleaned
  std::vector<float> timestamps;  // seconds, one per emitted token
  std::vector<std::string> tokens;  // vocabulary text of every emitted token
};

class ParakeetModel {
 public:
  // Opens the encoder, the prediction-and-joint and the preprocessor
  // sessions, in this order, then reads "vocab.txt".
  static std::expected<std::unique_ptr<ParakeetModel>, ParakeetError> load(const std::filesystem::path& dir);

  // `base` + ".int8.onnx" when `try_quantized` and it exists, else
  // `base` + ".onnx"; logs the chosen file and the session's inputs.
  static std::expected<Ort::Session, ParakeetError> load_session(const std::filesystem::path& dir,
                                                                 std::string_view base, bool try_quantized);

  ParakeetModel(const ParakeetModel&) = delete;
  ParakeetModel& operator=(const ParakeetModel&) = delete;

  // `waveforms` is [1, n] and `lengths` holds n; one result per batch row.
  std::expected<std::vector<TimestampedResult>, ParakeetError> transcribe(std::span<const float> waveforms,
                                                                          std::span<const std::int64_t> lengths);

  const std::vector<std::string>& vocabulary() const { return vocab_; }
  std::size_t vocab_size() const { return vocab_size_; }
  std::int32_t blank_index() const { return blank_; }

 private:
  ParakeetModel(Ort::Session encoder, Ort::Session decoder_joint, Ort::Session preprocessor,
                std::vector<std::string> vocab, std::int32_t blank);

  std::expected<TimestampedResult, ParakeetError> decode_row(const float* frames, std::size_t frame_count,
                                                             std::size_t width, std::int64_t valid_frames);

  // Destroyed bottom-up: the notice logs first, then the encoder,
  // prediction-and-joint and preprocessor sessions go, the vocabulary last.
  std::vector<std::string> vocab_;
  std::size_t vocab_size_ = 0;
  std::int32_t blank_ = 0;
  Ort::Session preprocessor_;
  Ort::Session decoder_joint_;
  Ort::Session encoder_;
  DropNotice drop_notice_;
};

}  // namespace vellacor::speech_engines
