#pragma once
// A loaded Moonshine encoder-decoder model: the encoder session, the merged
// decoder session (first step and cached steps in one graph) and the
// tokenizer, with greedy generation over a key/value cache.
#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech_engines/common/engine.hpp"
#include "speech_engines/moonshine/error.hpp"
#include "speech_engines/moonshine/tokenizer.hpp"

namespace vellacor::speech_engines {

enum class MoonshineVariant { Tiny, TinyAr, TinyZh, TinyJa, TinyKo, TinyUk, TinyVi, Base, BaseEs };

std::string_view moonshine_variant_name(MoonshineVariant variant);
float moonshine_tokens_per_second(MoonshineVariant variant);
std::size_t moonshine_decoder_layers(MoonshineVariant variant);
std::size_t moonshine_head_size(MoonshineVariant variant);

namespace moonshine {
inline constexpr std::size_t kSampleRate = 16000;
inline constexpr std::int64_t kStartToken = 1;
inline constexpr std::int64_t kEndToken = 2;
inline constexpr std::int64_t kAttentionHeads = 8;
inline constexpr float kMinSeconds = 0.1f;
inline constexpr float kMaxSeconds = 64.0f;
}  // namespace moonshine

// An owned row-major float array.
struct MoonshineArray {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// The decoder's cached keys and values during one generation, by input name.
struct MoonshineKvCache {
  std::map<std::string, MoonshineArray> entries;
  std::size_t layers = 0;
};

class MoonshineModel {
 public:
  static std::expected<Ort::Session, MoonshineError> create_session(const std::filesystem::path& path);

  MoonshineModel(Ort::Session encoder, Ort::Session decoder, MoonshineTokenizer tokenizer,
                 std::vector<std::string> encoder_inputs, std::vector<std::string> decoder_inputs,
                 MoonshineVariant variant);
  ~MoonshineModel();
  MoonshineModel(const MoonshineModel&) = delete;
  MoonshineModel& operator=(const MoonshineModel&) = delete;

  // The ids from the start token on, ending with the end token when it came
  // within max_length steps.
  std::expected<std::vector<std::int64_t>, MoonshineError> generate(std::span<const float> samples,
                                                                    std::size_t max_length);

  const MoonshineTokenizer& tokenizer() const { return tokenizer_; }
  MoonshineVariant variant() const { return variant_; }
  const std::vector<std::string>& encoder_inputs() const { return encoder_inputs_; }
  const std::vector<std::string>& decoder_inputs() const { return decoder_inputs_; }

 private:
  std::expected<void, MoonshineError> update_cache(MoonshineKvCache& cache, std::vector<Ort::Value>& outputs,
                                                   const std::vector<std::string>& output_names, std::size_t step);

  // Released in this order.
  Ort::Session encoder_;
  Ort::Session decoder_;
  MoonshineTokenizer tokenizer_;
  std::vector<std::string> encoder_inputs_;
  std::vector<std::string> decoder_inputs_;
  MoonshineVariant variant_;
  std::vector<std::string> decoder_outputs_;
};

}  // namespace vellacor::speech_engines
