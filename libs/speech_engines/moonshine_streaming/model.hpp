#pragma once
// A loaded streaming Moonshine model: five graphs (a stateful audio
// frontend, a sliding-window encoder, an adapter to decoder memory, a
// cross-attention key/value projector and a decoder step with an explicit
// self-attention cache), the binary token list and the streaming config.
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech_engines/moonshine/error.hpp"

namespace vellacor::speech_engines {

struct StreamingConfig {
  std::uint64_t encoder_dim = 0;
  std::uint64_t decoder_dim = 0;
  std::uint64_t depth = 0;
  std::uint64_t nheads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t bos_id = 0;
  std::uint64_t eos_id = 0;
  std::uint64_t frame_len = 0;
  std::uint64_t total_lookahead = 0;
  std::uint64_t d_model_frontend = 0;
  std::uint64_t c1 = 0;
  std::uint64_t c2 = 0;
  std::uint64_t max_seq_len = 448;

  // Reads streaming_config.json of `directory`; a missing or non-integer
  // field (negative ones included) reads as 0, max_seq_len as 448.
  static std::expected<StreamingConfig, MoonshineError> load(const std::filesystem::path& directory);
  std::string debug() const;
};

// The token list of tokenizer.bin; an id is a position.
class BinTokenizer {
 public:
  static std::expected<BinTokenizer, MoonshineError> load(const std::filesystem::path& directory);
  // Tokens from raw bytes: a record is a length byte below 0x80 and that
  // many bytes, or two length bytes (low seven bits, then times 128) and the
  // bytes; a record running past the end is dropped.
  static std::vector<std::string> parse(std::string_view bytes);

  // Unknown ids, empty tokens and "<...>" tokens of 3+ bytes are skipped;
  // invalid UTF-8 becomes U+FFFD, "▁" a space; white space is trimmed.
  std::string decode(std::span<const std::int64_t> ids) const;
  const std::vector<std::string>& tokens() const { return tokens_; }

 private:
  std::vector<std::string> tokens_;
};

class StreamingMoonshineModel {
 public:
  static std::expected<StreamingMoonshineModel, MoonshineError> load(const std::filesystem::path& directory);
  // `name`.ort when present, else `name`.onnx.
  static std::expected<Ort::Session, MoonshineError> load_session(const std::filesystem::path& directory,
                                                                  std::string_view name);

  // The generated ids, without the start and the end token.
  std::expected<std::vector<std::int64_t>, MoonshineError> transcribe(std::span<const float> samples, float rate);

  const BinTokenizer& tokenizer() const { return tokenizer_; }
  const StreamingConfig& config() const { return config_; }

  // The audio goes to the frontend in chunks of at most this many samples.
  static constexpr std::size_t kChunk = 1280;

 private:
  struct State;
  StreamingMoonshineModel(std::vector<Ort::Session> sessions, BinTokenizer tokenizer, StreamingConfig config);
  std::expected<void, MoonshineError> compute_cross_kv(State& state);

  Ort::Session frontend_;
  Ort::Session encoder_;
  Ort::Session adapter_;
  Ort::Session cross_kv_;
  Ort::Session decoder_kv_;
  BinTokenizer tokenizer_;
  StreamingConfig config_;
};

}  // namespace vellacor::speech_engines
