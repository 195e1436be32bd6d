/*
 * Loads a three-graph transducer with its vocabulary and turns samples into tokens with times.
 * Audio passes through the preprocessor and the encoder in one run each. The encoder frames are
 * then rearranged and each batch row is searched greedily, running the joint graph step by step
 * and carrying its recurrent states from one emitted token to the next. Output names and element
 * types are checked before data is read, and exceptions of ONNX Runtime become errors. Input
 * tensors borrow the buffers they are built on, so these must outlive the run.
 */
#include "speech_engines/parakeet/model.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "speech_engines/common/session.hpp"
#include "speech_engines/parakeet/text.hpp"

namespace vellacor::speech_engines {

namespace {

const std::string& log_target() {
  static const std::string target = engine_log_target("parakeet");
  return target;
}

// Runs `f` (which answers an expected of ParakeetError) with whatever ONNX
// Runtime throws turned into the Ort variant.
template <class F>
auto guarded(F&& f) -> std::invoke_result_t<F> {
  // Two results are nested here: the outer one tells whether something was thrown, the inner one
  // is the answer of `f`, which is passed on unchanged with any error of its own.
  auto r = ort_call(std::forward<F>(f));
  if (!r) return std::unexpected(ParakeetError::ort(std::move(r.error())));
  return std::move(*r);
}

OrtError bad_value(std::string message) { return OrtError{ORT_INVALID_ARGUMENT, std::move(message)}; }

bool has_output(const Ort::Session& session, std::string_view name) {
  Ort::AllocatorWithDefaultOptions allocator;
  for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
    if (name == session.GetOutputNameAllocated(i, allocator).get()) return true;
  }
  return false;
}

std::optional<std::size_t> input_index(const Ort::Session& session, std::string_view name) {
  Ort::AllocatorWithDefaultOptions allocator;
  for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
    if (name == session.GetInputNameAllocated(i, allocator).get()) return i;
  }
  return std::nullopt;
}

// The first required output that `session` lacks, as an error.
std::expected<void, ParakeetError> require_outputs(const Ort::Session& session,
                                                   std::initializer_list<const char*> names) {
  // Checked before a run, so that a missing output is reported by its name and not as a general
  // runtime error; the first one missing ends the search.
  for (const char* name : names) {
    if (!has_output(session, name)) return std::unexpected(ParakeetError::output_not_found(name));
  }
  return {};
}

// Has to come before GetTensorData, which hands out the raw buffer as whatever type is asked for:
// int64 values read as float would give nonsense without an error.
std::expected<void, ParakeetError> require_type(const Ort::Value& value, const char* name,
                                                ONNXTensorElementDataType type) {
  if (!value.IsTensor()) return std::unexpected(ParakeetError::ort(bad_value(fmt::format("{} is not a tensor", name))));
  const auto actual = value.GetTensorTypeAndShapeInfo().GetElementType();
  if (actual != type) {
    return std::unexpected(ParakeetError::ort(bad_value(fmt::format(
        "{} holds {} values, not {}", name, element_type_name(actual), element_type_name(type)))));
  }
  return {};
}

std::expected<std::string, ParakeetError> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is saved at once, since building the message may overwrite it.
    const int err = errno;
    return std::unexpected(ParakeetError::io(
        IoError{err == ENOENT ? "NotFound" : "Other", fmt::format("{}: {}", path.string(), std::strerror(err))}));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(ParakeetError::io(IoError{"Other", path.string() + ": read failed"}));
  // The whole file is checked before anything parses it, so one bad byte at any place rejects the
  // vocabulary; an empty file passes.
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = core::decode_utf8(text, i);
    if (!ch.valid) {
      return std::unexpected(ParakeetError::io(IoError{"InvalidData", "stream did not contain valid UTF-8"}));
    }
    i += ch.len;
  }
  return text;
}

// Owns the values of one recurrent state between runs. The product of `shape` must equal
// data.size(), since both go into the input tensor.
struct Tensor {
  std::vector<float> data;
  std::array<std::int64_t, 3> shape{};
};

}  // namespace

// Members are initialised in the order of their declaration, so vocab_ must be declared before
// vocab_size_ and drop_notice_: both read vocab_, because the parameter has been moved from.
ParakeetModel::ParakeetModel(Ort::Session encoder, Ort::Session decoder_joint, Ort::Session preprocessor,
                             std::vector<std::string> vocab, std::int32_t blank)
    : vocab_(std::move(vocab)),
      vocab_size_(vocab_.size()),
      blank_(blank),
      preprocessor_(std::move(preprocessor)),
      decoder_joint_(std::move(decoder_joint)),
      encoder_(std::move(encoder)),
      drop_notice_(log_target(), fmt::format("Dropping ParakeetModel with {} vocab tokens", vocab_.size())) {}

// With try_quantized, only the presence of the .int8.onnx file decides: a quantised file that
// exists but does not open is an error, with no second try on the plain one.
std::expected<Ort::Session, ParakeetError> ParakeetModel::load_session(const std::filesystem::path& dir,
                                                                       std::string_view base, bool try_quantized) {
  std::string file = std::string(base) + ".onnx";
  if (try_quantized) {
    const std::string quantized = std::string(base) + ".int8.onnx";
    if (model_file_exists(dir / quantized)) {
      file = quantized;
      log::info(log_target(), "Loading quantized model from {}...", file);
    } else {
      log::info(log_target(), "Quantized model not found, loading regular model from {}...", file);
    }
  } else {
    log::info(log_target(), "Loading model from {}...", file);
  }
  auto session = open_engine_session(dir / file);
  if (!session) return std::unexpected(ParakeetError::ort(std::move(session.error())));
  auto listed = ort_call([&] {
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session->GetInputCount(); ++i) {
      log::info(log_target(), "Model '{}' input: name={}, type={}", file,
                session->GetInputNameAllocated(i, allocator).get(), describe_type(session->GetInputTypeInfo(i)));
    }
  });
  if (!listed) return std::unexpected(ParakeetError::ort(std::move(listed.error())));
  return std::move(*session);
}

std::expected<std::unique_ptr<ParakeetModel>, ParakeetError> ParakeetModel::load(const std::filesystem::path& dir) {
  // The graphs are opened in turn and the vocabulary is read last. The first failure returns at
  // once, and the sessions opened so far are released with their locals.
  auto encoder = load_session(dir, "encoder-model", true);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  auto decoder = load_session(dir, "decoder_joint-model", true);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  auto preprocessor = load_session(dir, "nemo128", false);
  if (!preprocessor) return std::unexpected(std::move(preprocessor.error()));

  auto text = read_text_file(dir / "vocab.txt");
  if (!text) return std::unexpected(std::move(text.error()));
  auto vocab = parakeet::parse_vocabulary(*text);
  // No value means that the table could not be made. A table without a blank is a separate error
  // below, as the search needs that id to start and to leave a frame.
  if (!vocab) {
    return std::unexpected(ParakeetError::io(IoError{"OutOfMemory", "vocabulary ids too large for a table"}));
  }
  if (!vocab->blank) {
    return std::unexpected(ParakeetError::io(IoError{"InvalidData", "Missing <blk> token in vocabulary"}));
  }
  log::info(log_target(), "Loaded vocabulary with {} tokens, blank_idx={}", vocab->tokens.size(), *vocab->blank);
  return guarded([&]() -> std::expected<std::unique_ptr<ParakeetModel>, ParakeetError> {
    return std::unique_ptr<ParakeetModel>(new ParakeetModel(std::move(*encoder), std::move(*decoder),
                                                            std::move(*preprocessor), std::move(vocab->tokens),
                                                            *vocab->blank));
  });
}

std::expected<std::vector<TimestampedResult>, ParakeetError> ParakeetModel::transcribe(
    std::span<const float> waveforms, std::span<const std::int64_t> lengths) {
  // Holds the encoder's result in plain vectors, because the runtime's output values end with the
  // lambda below.
  struct Encoded {
    std::vector<float> frames;  // [batch, frames, width]
    std::size_t batch = 0, frame_count = 0, width = 0;
    std::vector<std::int64_t> lengths;
  };
  auto encoded = guarded([&]() -> std::expected<Encoded, ParakeetError> {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    log::trace(log_target(), "Running preprocessor inference...");
    if (auto ok = require_outputs(preprocessor_, {"features", "features_lens"}); !ok) return std::unexpected(ok.error());
    // ONNX Runtime wants a data pointer even for an empty tensor.
    float no_samples = 0.0f;
    float* samples = waveforms.empty() ? &no_samples : const_cast<float*>(waveforms.data());
    const std::array<std::int64_t, 2> wave_shape{1, static_cast<std::int64_t>(waveforms.size())};
    const std::array<std::int64_t, 1> lens_shape{static_cast<std::int64_t>(lengths.size())};
    // The tensors take no copy of the samples or lengths. The const_cast is there because
    // CreateTensor wants a mutable pointer, though the buffers serve as inputs only.
    std::array<Ort::Value, 2> pre_in{
        Ort::Value::CreateTensor<float>(memory, samples, waveforms.size(), wave_shape.data(), wave_shape.size()),
        Ort::Value::CreateTensor<std::int64_t>(memory, const_cast<std::int64_t*>(lengths.data()), lengths.size(),
                                               lens_shape.data(), lens_shape.size()),
    };
    const std::array<const char*, 2> pre_in_names{"waveforms", "waveforms_lens"};
    const std::array<const char*, 2> pre_out_names{"features", "features_lens"};
    auto pre_out = preprocessor_.Run(Ort::RunOptions{nullptr}, pre_in_names.data(), pre_in.data(), pre_in.size(),
                                     pre_out_names.data(), pre_out_names.size());
    if (auto ok = require_type(pre_out[0], "features", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT); !ok)
      return std::unexpected(ok.error());
    if (auto ok = require_type(pre_out[1], "features_lens", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64); !ok)
      return std::unexpected(ok.error());

    log::trace(log_target(), "Running encoder inference...");
    if (auto ok = require_outputs(encoder_, {"outputs", "encoded_lengths"}); !ok) return std::unexpected(ok.error());
    const std::array<const char*, 2> enc_in_names{"audio_signal", "length"};
    const std::array<const char*, 2> enc_out_names{"outputs", "encoded_lengths"};
    // The preprocessor's values go straight in as inputs, matched by position: features to
    // audio_signal and features_lens to length. The order of the two name arrays has to agree.
    auto enc_out = encoder_.Run(Ort::RunOptions{nullptr}, enc_in_names.data(), pre_out.data(), pre_out.size(),
                                enc_out_names.data(), enc_out_names.size());
    if (auto ok = require_type(enc_out[0], "outputs", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT); !ok)
      return std::unexpected(ok.error());
    if (auto ok = require_type(enc_out[1], "encoded_lengths", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64); !ok)
      return std::unexpected(ok.error());

    const auto shape = enc_out[0].GetTensorTypeAndShapeInfo().GetShape();
    if (shape.size() != 3) {
      return std::unexpected(ParakeetError::shape(
          fmt::format("encoder outputs [{}] are not [batch, width, frames]", fmt::join(shape, ", "))));
    }
    Encoded e;
    e.batch = static_cast<std::size_t>(shape[0]);
    e.width = static_cast<std::size_t>(shape[1]);
    e.frame_count = static_cast<std::size_t>(shape[2]);
    const auto lens_info = enc_out[1].GetTensorTypeAndShapeInfo();
    // One length per row is read below; fewer would mean reading past the tensor, while extra ones
    // are ignored.
    if (lens_info.GetElementCount() < e.batch) {
      return std::unexpected(ParakeetError::shape(
          fmt::format("{} encoded lengths for {} batch rows", lens_info.GetElementCount(), e.batch)));
    }
    const std::int64_t* lens = enc_out[1].GetTensorData<std::int64_t>();
    e.lengths.assign(lens, lens + e.batch);
    // [batch, width, frames] -> [batch, frames, width], so that a frame is
    // one contiguous run.
    const float* src = enc_out[0].GetTensorData<float>();
    // With width 2 and 3 frames in batch row 0, value w = 1 of frame 0 moves from src[(0 * 2 + 1)
    // * 3 + 0] = src[3] to frames[(0 * 3 + 0) * 2 + 1] = frames[1].
    e.frames.resize(e.batch * e.frame_count * e.width);
    for (std::size_t b = 0; b < e.batch; ++b)
      for (std::size_t w = 0; w < e.width; ++w)
        for (std::size_t f = 0; f < e.frame_count; ++f)
          e.frames[(b * e.frame_count + f) * e.width + w] = src[(b * e.width + w) * e.frame_count + f];
    return e;
  });
  if (!encoded) return std::unexpected(std::move(encoded.error()));

  std::vector<TimestampedResult> results;
  // Rows are searched one after another and independently; an error in one discards the results of
  // those before it. A batch of zero gives an empty list, not an error.
  for (std::size_t b = 0; b < encoded->batch; ++b) {
    auto row = decode_row(encoded->frames.data() + b * encoded->frame_count * encoded->width, encoded->frame_count,
                          encoded->width, encoded->lengths[b]);
    if (!row) return std::unexpected(std::move(row.error()));
    results.push_back(std::move(*row));
  }
  return results;
}

// Stays on a frame while the joint names tokens and moves on at a blank, so there is one run for
// each blank and each token: 16 frames that each end in a blank and 4 tokens take 20 runs.
std::expected<TimestampedResult, ParakeetError> ParakeetModel::decode_row(const float* frames,
                                                                          std::size_t frame_count, std::size_t width,
                                                                          std::int64_t valid_frames) {
  return guarded([&]() -> std::expected<TimestampedResult, ParakeetError> {
    // The recurrent states start as zeros of [first, 1, third] of the
    // declared state inputs; both dimensions must be fixed sizes.
    std::array<Tensor, 2> states;
    const std::array<const char*, 2> state_inputs{"input_states_1", "input_states_2"};
    for (std::size_t s = 0; s < 2; ++s) {
      const auto index = input_index(decoder_joint_, state_inputs[s]);
      if (!index) return std::unexpected(ParakeetError::input_not_found(state_inputs[s]));
      const auto info = decoder_joint_.GetInputTypeInfo(*index);
      if (info.GetONNXType() != ONNX_TYPE_TENSOR) return std::unexpected(ParakeetError::tensor_shape(state_inputs[s]));
      const auto declared = info.GetTensorTypeAndShapeInfo().GetShape();
      // A free dimension is reported as -1. The middle one may be free, since it is replaced by a
      // batch of 1: a declared [2, -1, 3] becomes [2, 1, 3] with 6 zeros.
      if (declared.size() < 3 || declared[0] < 0 || declared[2] < 0)
        return std::unexpected(ParakeetError::tensor_shape(state_inputs[s]));
      states[s].shape = {declared[0], 1, declared[2]};
      states[s].data.assign(static_cast<std::size_t>(declared[0] * declared[2]), 0.0f);
    }
    // The count comes from the model, so it is checked before it bounds the loop. A count equal to
    // frame_count is accepted, as the last index read is one less.
    if (valid_frames < 0 || static_cast<std::uint64_t>(valid_frames) > frame_count) {
      return std::unexpected(ParakeetError::shape(
          fmt::format("encoded length {} outside the {} encoder frames", valid_frames, frame_count)));
    }
    const auto length = static_cast<std::size_t>(valid_frames);
    // With no valid frames the joint is never run, so its outputs need not exist and the result is
    // simply empty.
    if (length > 0) {
      if (auto ok = require_outputs(decoder_joint_, {"outputs", "output_states_1", "output_states_2"}); !ok)
        return std::unexpected(ok.error());
    }

    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<const char*, 5> in_names{"encoder_outputs", "targets", "target_length", "input_states_1",
                                              "input_states_2"};
    const std::array<const char*, 3> out_names{"outputs", "output_states_1", "output_states_2"};
    std::vector<float> frame(width);
    const std::array<std::int64_t, 3> frame_shape{1, static_cast<std::int64_t>(width), 1};
    const std::array<std::int64_t, 2> target_shape{1, 1};
    const std::array<std::int64_t, 1> target_length_shape{1};

    std::vector<std::int32_t> emitted;
    std::vector<std::size_t> emission_frames;
    std::size_t t = 0;
    std::size_t symbols = 0;
    while (t < length) {
      log::trace(log_target(), "Running decoder inference...");
      std::copy_n(frames + t * width, width, frame.begin());
      // The last emitted token is given again after each blank, together with the unchanged
      // states; before the first token the blank takes its place.
      std::int32_t target = emitted.empty() ? blank_ : emitted.back();
      std::int32_t target_length = 1;
      std::array<Ort::Value, 5> inputs{
          Ort::Value::CreateTensor<float>(memory, frame.data(), frame.size(), frame_shape.data(), frame_shape.size()),
          Ort::Value::CreateTensor<std::int32_t>(memory, &target, 1, target_shape.data(), target_shape.size()),
          Ort::Value::CreateTensor<std::int32_t>(memory, &target_length, 1, target_length_shape.data(),
                                                 target_length_shape.size()),
          Ort::Value::CreateTensor<float>(memory, states[0].data.data(), states[0].data.size(),
                                          states[0].shape.data(), states[0].shape.size()),
          Ort::Value::CreateTensor<float>(memory, states[1].data.data(), states[1].data.size(),
                                          states[1].shape.data(), states[1].shape.size()),
      };
      auto outputs = decoder_joint_.Run(Ort::RunOptions{nullptr}, in_names.data(), inputs.data(), inputs.size(),
                                        out_names.data(), out_names.size());
      for (std::size_t o = 0; o < outputs.size(); ++o) {
        if (auto ok = require_type(outputs[o], out_names[o], ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT); !ok)
          return std::unexpected(ok.error());
      }
      const auto score_shape = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
      log::trace(log_target(), "Logits shape: [{}], vocab_size: {}", fmt::join(score_shape, ", "), vocab_size_);
      if (score_shape.empty() || score_shape[0] < 1) {
        return std::unexpected(ParakeetError::shape(
            fmt::format("scores [{}] have no batch row 0", fmt::join(score_shape, ", "))));
      }
      // Counts the scores of batch row 0 by multiplying the dimensions after the first: [1, 1, 1,
      // 19] gives 19.
      std::size_t m = 1;
      for (std::size_t d = 1; d < score_shape.size(); ++d) m *= static_cast<std::size_t>(score_shape[d]);
      std::span<const float> scores(outputs[0].GetTensorData<float>(), m);
      if (m > vocab_size_) {
        log::trace(log_target(), "TDT model detected: splitting {} logits into vocab({}) + duration", m, vocab_size_);
        // With 19 scores and 14 tokens, indices 14 to 18 are cut. Left in, one of them could win
        // and point past vocab_.
        scores = scores.first(vocab_size_);
      }

      // The new states are copied out because `outputs` is released at the end of this step. They
      // take the shape the graph gave, not the declared one.
      std::array<Tensor, 2> next;
      for (std::size_t s = 0; s < 2; ++s) {
        auto info = outputs[s + 1].GetTensorTypeAndShapeInfo();
        const auto shape = info.GetShape();
        if (shape.size() != 3) {
          return std::unexpected(ParakeetError::shape(
              fmt::format("{} [{}] is not 3-dimensional", out_names[s + 1], fmt::join(shape, ", "))));
        }
        const float* data = outputs[s + 1].GetTensorData<float>();
        next[s].data.assign(data, data + info.GetElementCount());
        next[s].shape = {shape[0], shape[1], shape[2]};
      }

      const auto chosen = parakeet::pick_token(scores);
      // No pick counts as a blank. In both cases `next` is thrown away, so the states stay those
      // of the last emitted token, and the symbol count starts again for the next frame.
      if (!chosen || static_cast<std::int64_t>(*chosen) == blank_) {
        ++t;
        symbols = 0;
        continue;
      }
      // Only an emitted token moves the states on. Unless the cap below is reached, t stays, so
      // the next step looks at the same frame with this token as its target.
      states = std::move(next);
      emitted.push_back(static_cast<std::int32_t>(*chosen));
      emission_frames.push_back(t);
      // Without this cap a joint that never answers the blank would keep the loop on one frame for
      // ever. Reaching it moves on just as a blank does, but keeps the new states.
      if (++symbols == parakeet::kMaxSymbolsPerFrame) {
        ++t;
        symbols = 0;
      }
    }

    TimestampedResult result;
    std::string text;
    for (std::size_t k = 0; k < emitted.size(); ++k) {
      result.tokens.push_back(vocab_[static_cast<std::size_t>(emitted[k])]);
      text += result.tokens.back();
      // The time is that of the frame, so tokens emitted on one frame share it; at 0.08 s a frame,
      // frame 2 gives 0.16.
      result.timestamps.push_back(static_cast<float>(emission_frames[k]) * parakeet::kSecondsPerFrame);
    }
    result.text = parakeet::clean_spaces(text);
    return result;
  });
}

}  // namespace vellacor::speech_engines
