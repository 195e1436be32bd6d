/*
 * Turns audio samples into token ids with ONNX Runtime: the encoder runs once, then the decoder
 * runs once per new token and the highest-scoring id is taken. Each step feeds back the last
 * token, the encoder output and the cached keys and values, and update_cache() moves the decoder's
 * present.* outputs into the past_key_values.* entries for the next step. Names and tensors are
 * paired by position, so a name list and its tensor list must be built in the same order.
 */
#include "speech_engines/moonshine/model.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "speech_engines/common/session.hpp"

namespace vellacor::speech_engines {

using namespace moonshine;

namespace {

const std::string& log_target() {
  static const std::string target = engine_log_target("moonshine");
  return target;
}

// The cache keys in feeding order: per layer, decoder then encoder, key then value.
std::vector<std::string> cache_keys(std::size_t layers) {
  // Six layers give 24 keys and eight give 32, starting with past_key_values.0.decoder.key and
  // past_key_values.0.decoder.value. generate() takes both the input names and the cache tensors
  // from this one list, which keeps them paired.
  std::vector<std::string> keys;
  for (std::size_t layer = 0; layer < layers; ++layer) {
    for (const char* kind : {"decoder", "encoder"}) {
      for (const char* part : {"key", "value"}) keys.push_back(fmt::format("past_key_values.{}.{}.{}", layer, kind, part));
    }
  }
  return keys;
}

std::vector<std::string> output_names(Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
    // The string is copied because the allocated name is freed at the end of the statement. An
    // entry's index is the output's index, which generate() uses to find a tensor by name.
    names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
  }
  return names;
}

// The pointers borrow from names, so that vector must outlive the result and stay unchanged
// meanwhile.
std::vector<const char*> c_names(const std::vector<std::string>& names) {
  std::vector<const char*> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(n.c_str());
  return out;
}

// Copies a float tensor into an owned array; another element type is an
// ONNX Runtime type error.
std::expected<MoonshineArray, OrtError> to_array(const Ort::Value& value, std::string_view name) {
  if (!value.IsTensor()) {
    return std::unexpected(OrtError{ORT_INVALID_ARGUMENT, fmt::format("the output {:?} is not a tensor", name)});
  }
  auto info = value.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return std::unexpected(OrtError{ORT_INVALID_ARGUMENT, fmt::format("the output {:?} holds {} values, not float",
                                                                      name, element_type_name(info.GetElementType()))});
  }
  MoonshineArray array;
  array.shape = info.GetShape();
  const std::size_t count = info.GetElementCount();
  const float* data = value.GetTensorData<float>();
  if (count > 0) array.data.assign(data, data + count);
  return array;
}

// An ONNX Runtime tensor over an owned array. A zero-element array still
// needs a valid pointer.
Ort::Value tensor_view(const Ort::MemoryInfo& memory, MoonshineArray& array) {
  static float empty = 0.0f;
  float* data = array.data.empty() ? &empty : array.data.data();
  // CreateTensor wraps the buffer without copying it, so the array must stay alive and keep its
  // size until the run that uses the value is over.
  return Ort::Value::CreateTensor<float>(memory, data, array.data.size(), array.shape.data(), array.shape.size());
}

}  // namespace

std::string_view moonshine_variant_name(MoonshineVariant variant) {
  switch (variant) {
    case MoonshineVariant::Tiny: return "Tiny";
    case MoonshineVariant::TinyAr: return "TinyAr";
    case MoonshineVariant::TinyZh: return "TinyZh";
    case MoonshineVariant::TinyJa: return "TinyJa";
    case MoonshineVariant::TinyKo: return "TinyKo";
    case MoonshineVariant::TinyUk: return "TinyUk";
    case MoonshineVariant::TinyVi: return "TinyVi";
    case MoonshineVariant::Base: return "Base";
    case MoonshineVariant::BaseEs: return "BaseEs";
  }
  return "Tiny";
}

float moonshine_tokens_per_second(MoonshineVariant variant) {
  switch (variant) {
    case MoonshineVariant::Tiny:
    case MoonshineVariant::Base:
    case MoonshineVariant::BaseEs: return 6.0f;
    case MoonshineVariant::TinyUk: return 8.0f;
    // TinyAr, TinyZh, TinyJa, TinyKo and TinyVi end up here.
    default: return 13.0f;
  }
}

// Depends on the order of the enumerators: TinyVi is 6, so Base (7) and BaseEs (8) get eight
// layers and the others six. A variant inserted into the enum shifts this border, here and in
// moonshine_head_size().
std::size_t moonshine_decoder_layers(MoonshineVariant variant) {
  return static_cast<int>(variant) > 6 ? 8 : 6;
}

// Becomes the last dimension of the starting cache arrays, so an entry for Base begins with the
// shape [0, 8, 1, 52].
std::size_t moonshine_head_size(MoonshineVariant variant) {
  return static_cast<int>(variant) > 6 ? 52 : 36;
}

std::expected<Ort::Session, MoonshineError> MoonshineModel::create_session(const std::filesystem::path& path) {
  auto session = open_engine_session(path);
  if (!session) return std::unexpected(MoonshineError::ort(std::move(session.error())));
  // Listing the inputs also calls into the session, so a failure here fails the whole creation and
  // the session just opened is dropped.
  auto listed = ort_call([&] {
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session->GetInputCount(); ++i) {
      log::info(log_target(), "Model input: name={}, type={}", session->GetInputNameAllocated(i, allocator).get(),
                describe_type(session->GetInputTypeInfo(i)));
    }
  });
  if (!listed) return std::unexpected(MoonshineError::ort(std::move(listed.error())));
  return std::move(*session);
}

// The output names are read from the member decoder_, since the parameter has been moved from by
// then; decoder_ is declared before decoder_outputs_ and so is initialised first.
MoonshineModel::MoonshineModel(Ort::Session encoder, Ort::Session decoder, MoonshineTokenizer tokenizer,
                               std::vector<std::string> encoder_inputs, std::vector<std::string> decoder_inputs,
                               MoonshineVariant variant)
    : encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      tokenizer_(std::move(tokenizer)),
      encoder_inputs_(std::move(encoder_inputs)),
      decoder_inputs_(std::move(decoder_inputs)),
      variant_(variant),
      decoder_outputs_(output_names(decoder_)) {}

// Members are destroyed in reverse order of declaration, which would release the decoder first;
// assigning null sessions here forces the other order.
MoonshineModel::~MoonshineModel() {
  log::debug(log_target(), "Dropping MoonshineModel ({})", moonshine_variant_name(variant_));
  // The sessions go first, encoder before decoder, then the tables.
  encoder_ = Ort::Session{nullptr};
  decoder_ = Ort::Session{nullptr};
}

std::expected<std::vector<std::int64_t>, MoonshineError> MoonshineModel::generate(std::span<const float> samples,
                                                                                  std::size_t max_length) {
  const std::size_t n = samples.size();
  const float seconds = static_cast<float>(n) / static_cast<float>(kSampleRate);
  // From 1600 samples (0.1 s) to 1,024,000 samples (64 s) pass, both ends included. An empty span
  // gives 0 s and is refused before a session runs.
  if (!(seconds >= kMinSeconds && seconds <= kMaxSeconds)) return std::unexpected(MoonshineError::audio_duration(seconds));

  const auto has = [](const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const std::size_t layers = moonshine_decoder_layers(variant_);
  const auto head_size = static_cast<std::int64_t>(moonshine_head_size(variant_));
  const auto keys = cache_keys(layers);

  auto run = ort_call([&]() -> std::expected<std::vector<std::int64_t>, MoonshineError> {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // CreateTensor needs a mutable pointer while samples is read-only, so the audio is copied. The
    // mask of ones has an entry per sample and is wrapped again in the decoder steps, so it must
    // outlive the loop.
    std::vector<float> audio(samples.begin(), samples.end());
    std::vector<std::int64_t> ones(n, 1);
    const std::array<std::int64_t, 2> audio_shape{1, static_cast<std::int64_t>(n)};

    // Encoder.
    log::trace(log_target(), "Running encoder...");
    std::vector<std::string> enc_names{"input_values"};
    std::vector<Ort::Value> enc_inputs;
    enc_inputs.push_back(Ort::Value::CreateTensor<float>(memory, audio.data(), n, audio_shape.data(), 2));
    // The mask is fed only when the encoder's input list names it; name and tensor are added
    // together to keep the pairing.
    if (has(encoder_inputs_, "attention_mask")) {
      enc_names.emplace_back("attention_mask");
      enc_inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, ones.data(), n, audio_shape.data(), 2));
    }
    const auto enc_outputs_names = output_names(encoder_);
    const auto enc_in = c_names(enc_names);
    const auto enc_out = c_names(enc_outputs_names);
    auto enc_outputs = encoder_.Run(Ort::RunOptions{nullptr}, enc_in.data(), enc_inputs.data(), enc_inputs.size(),
                                    enc_out.data(), enc_out.size());
    const auto hidden_at = std::find(enc_outputs_names.begin(), enc_outputs_names.end(), "last_hidden_state");
    if (hidden_at == enc_outputs_names.end()) {
      return std::unexpected(MoonshineError::output_not_found("last_hidden_state"));
    }
    auto hidden = to_array(enc_outputs[static_cast<std::size_t>(hidden_at - enc_outputs_names.begin())],
                           "last_hidden_state");
    if (!hidden) return std::unexpected(MoonshineError::ort(std::move(hidden.error())));
    // hidden owns its copy by now, so the runtime's encoder outputs can be released before the
    // decoder loop.
    enc_outputs.clear();
    log::trace(log_target(), "Encoder output shape: [{}]", fmt::join(hidden->shape, ", "));

    // Cache: no element yet (batch 0, length 1).
    MoonshineKvCache cache;
    cache.layers = layers;
    // For a head size of 36 the element count is 0 x 8 x 1 x 36 = 0, which agrees with the empty
    // data vector.
    for (const auto& key : keys) cache.entries[key] = MoonshineArray{{0, kAttentionHeads, 1, head_size}, {}};

    std::vector<std::int64_t> tokens{kStartToken};
    std::int64_t current = kStartToken;
    const bool decoder_mask = has(decoder_inputs_, "encoder_attention_mask");
    std::vector<std::string> dec_names{"input_ids", "encoder_hidden_states", "use_cache_branch"};
    if (decoder_mask) dec_names.emplace_back("encoder_attention_mask");
    // This order (ids, hidden states, flag, optional mask, cache) must match the pushes into
    // inputs below. Six layers make 27 inputs, or 28 with the mask.
    dec_names.insert(dec_names.end(), keys.begin(), keys.end());
    const auto dec_in = c_names(dec_names);
    const auto dec_out = c_names(decoder_outputs_);
    const auto logits_at = std::find(decoder_outputs_.begin(), decoder_outputs_.end(), "logits");

    // A max_length of 0 returns the start token alone; otherwise at most max_length + 1 ids come
    // back.
    for (std::size_t step = 0; step < max_length; ++step) {
      std::array<std::int64_t, 1> ids{current};
      const std::array<std::int64_t, 2> ids_shape{1, 1};
      MoonshineArray hidden_copy = *hidden;
      // False on the first step, while the cache is still empty, and true on later ones.
      bool use_cache[1] = {step != 0};
      const std::array<std::int64_t, 1> flag_shape{1};
      std::vector<MoonshineArray> cache_copies;
      cache_copies.reserve(keys.size());
      // The input tensors point into these copies. They are wrapped after the vector is complete,
      // and being declared before inputs they also outlive it.
      for (const auto& key : keys) cache_copies.push_back(cache.entries.at(key));

      std::vector<Ort::Value> inputs;
      inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), 1, ids_shape.data(), 2));
      inputs.push_back(tensor_view(memory, hidden_copy));
      inputs.push_back(Ort::Value::CreateTensor<bool>(memory, use_cache, 1, flag_shape.data(), 1));
      if (decoder_mask) {
        inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, ones.data(), n, audio_shape.data(), 2));
      }
      for (auto& copy : cache_copies) inputs.push_back(tensor_view(memory, copy));

      auto outputs = decoder_.Run(Ort::RunOptions{nullptr}, dec_in.data(), inputs.data(), inputs.size(),
                                  dec_out.data(), dec_out.size());
      if (logits_at == decoder_outputs_.end()) return std::unexpected(MoonshineError::output_not_found("logits"));
      const Ort::Value& logits = outputs[static_cast<std::size_t>(logits_at - decoder_outputs_.begin())];
      auto scores = to_array(logits, "logits");
      if (!scores) return std::unexpected(MoonshineError::ort(std::move(scores.error())));
      const auto& shape = scores->shape;
      if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1) {
        return std::unexpected(MoonshineError::shape(
            fmt::format("expected logits [batch, positions, vocabulary] with a row, got [{}]", fmt::join(shape, ", "))));
      }
      const auto vocab = static_cast<std::size_t>(shape[2]);
      // Points at the scores of the last position in the first batch: with the shape [1, 3, V] the
      // row starts at 2 x V.
      const float* row = scores->data.data() + static_cast<std::size_t>(shape[1] - 1) * vocab;

      // Ties and NaN comparisons move on to the later index.
      std::int64_t next = kEndToken;
      // An empty vocabulary dimension leaves next at the end token, so generation stops.
      if (vocab > 0) {
        std::size_t best = 0;
        for (std::size_t i = 1; i < vocab; ++i) {
          if (!(row[best] > row[i])) best = i;
        }
        next = static_cast<std::int64_t>(best);
      }
      tokens.push_back(next);
      if (next == kEndToken) {
        log::trace(log_target(), "EOS token reached at position {}", step + 1);
        break;
      }
      // The end token has already left the loop, so the cache is updated only when the sequence
      // goes on.
      current = next;
      if (auto updated = update_cache(cache, outputs, decoder_outputs_, step); !updated) {
        return std::unexpected(std::move(updated.error()));
      }
    }
    log::trace(log_target(), "Generated {} tokens", tokens.size());
    return tokens;
  });
  // Two kinds of failure meet here: an error of the wrapped call itself is converted, while a
  // MoonshineError returned inside the lambda is part of *run and passes through unchanged.
  if (!run) return std::unexpected(MoonshineError::ort(std::move(run.error())));
  return std::move(*run);
}

// Renames as it copies: present.0.decoder.key is stored as past_key_values.0.decoder.key. With six
// layers the first step can replace all 24 entries and a later step the 12 decoder ones.
std::expected<void, MoonshineError> MoonshineModel::update_cache(MoonshineKvCache& cache,
                                                                 std::vector<Ort::Value>& outputs,
                                                                 const std::vector<std::string>& names,
                                                                 std::size_t step) {
  for (std::size_t layer = 0; layer < cache.layers; ++layer) {
    for (const char* kind : {"decoder", "encoder"}) {
      // The encoder's keys and values come from the first step only.
      if (step != 0 && std::string_view(kind) == "encoder") continue;
      for (const char* part : {"key", "value"}) {
        const auto output = fmt::format("present.{}.{}.{}", layer, kind, part);
        const auto at = std::find(names.begin(), names.end(), output);
        // An output the decoder does not offer is skipped, and the entry keeps the array it had.
        if (at == names.end()) continue;
        auto array = to_array(outputs[static_cast<std::size_t>(at - names.begin())], output);
        if (!array) return std::unexpected(MoonshineError::ort(std::move(array.error())));
        cache.entries[fmt::format("past_key_values.{}.{}.{}", layer, kind, part)] = std::move(*array);
      }
    }
  }
  return {};
}

}  // namespace vellacor::speech_engines
