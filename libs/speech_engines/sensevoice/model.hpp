#pragma once
// A loaded SenseVoice CTC model: its ONNX Runtime session, the parameters
// from the model's metadata and the token table. One transcription computes
// the features, runs the session once and decodes greedily.
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "speech_engines/common/engine.hpp"
#include "speech_engines/sensevoice/error.hpp"
#include "speech_engines/sensevoice/tokens.hpp"

namespace vellacor::speech_engines {

struct SenseVoiceResult {
  std::string text;
  std::vector<std::string> tokens;  // after the leading tags, word marks kept
  std::vector<float> timestamps;    // start of each token in seconds
};

namespace sense_voice {
// A metadata integer: optional sign and decimal digits in the 32-bit range,
// nothing around them; else "Failed to parse '<key>': <reason>".
std::expected<std::int32_t, SenseVoiceError> parse_metadata_int(std::string_view key, std::string_view value);
// Comma-separated floats, each piece trimmed; an empty piece does not parse.
std::expected<std::vector<float>, SenseVoiceError> parse_metadata_floats(std::string_view key,
                                                                         std::string_view value);
}  // namespace sense_voice

class SenseVoiceModel {
 public:
  // Opens the session, reads the metadata and the token table; logs the
  // model's inputs, outputs, metadata and token count.
  static std::expected<SenseVoiceModel, SenseVoiceError> open(const std::filesystem::path& model_file,
                                                              const std::filesystem::path& tokens_file);

  SenseVoiceModel(SenseVoiceModel&&) noexcept = default;
  SenseVoiceModel& operator=(SenseVoiceModel&&) = delete;

  // `language` is a code of the language map ("auto", "zh", ...); Nano
  // models ignore it and `use_itn`.
  std::expected<SenseVoiceResult, SenseVoiceError> transcribe(std::span<const float> samples,
                                                              std::string_view language, bool use_itn);

  bool is_nano() const { return is_nano_; }
  std::int32_t vocab_size() const { return vocab_size_; }
  std::int32_t blank_id() const { return blank_id_; }
  std::int32_t lfr_window_size() const { return lfr_window_size_; }
  std::int32_t lfr_window_shift() const { return lfr_window_shift_; }
  bool normalize_samples() const { return normalize_samples_; }
  std::int32_t with_itn() const { return with_itn_; }
  std::int32_t without_itn() const { return without_itn_; }
  const std::unordered_map<std::string, std::int32_t>& language_ids() const { return language_ids_; }
  const std::vector<float>& neg_mean() const { return neg_mean_; }
  const std::vector<float>& inv_stddev() const { return inv_stddev_; }
  const sense_voice::TokenTable& tokens() const { return tokens_; }
  const std::vector<std::string>& input_names() const { return input_names_; }

 private:
  explicit SenseVoiceModel(Ort::Session session);

  // Members are released in reverse order: the notice logs first, then the
  // session goes, then the metadata, then the tokens.
  sense_voice::TokenTable tokens_;
  std::int32_t vocab_size_ = 0;
  std::int32_t blank_id_ = 0;
  std::int32_t lfr_window_size_ = 7;
  std::int32_t lfr_window_shift_ = 6;
  bool normalize_samples_ = false;
  std::int32_t with_itn_ = 14;
  std::int32_t without_itn_ = 15;
  bool is_nano_ = false;
  std::unordered_map<std::string, std::int32_t> language_ids_;
  std::vector<float> neg_mean_;
  std::vector<float> inv_stddev_;
  std::vector<std::string> input_names_;
  std::string output_name_;  // the session's first output; empty when it has none
  Ort::Session session_;
  DropNotice drop_notice_;
};

}  // namespace vellacor::speech_engines
