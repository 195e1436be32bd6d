/*
 * Turns audio samples into log-mel features, runs them through an ONNX model and decodes the class
 * scores into text. `open` prepares what later calls depend on: the session, the FFT plan and the
 * name of the first output. The output of `log_mel` goes to `infer`, which validates the result's
 * type and rank and hands a view of it to `decode`. Features are stored band by band, whereas the
 * scores are read frame by frame.
 */
#include "speech_engines/gigaam/model.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "speech_engines/common/session.hpp"

namespace vellacor::speech_engines {

using namespace gigaam;

namespace {

const std::string& log_target() {
  static const std::string target = engine_log_target("gigaam");
  return target;
}

// This mark takes three bytes in UTF-8; `size()` counts bytes, so `substr` removes exactly the
// mark.
constexpr std::string_view kWordMark = "▁";

std::array<float, kFrameLength> periodic_hann() {
  std::array<float, kFrameLength> w{};
  constexpr float kTwoPi = 6.2831855f;
  for (std::size_t i = 0; i < kFrameLength; ++i) {
    // Dividing by the length, not the length minus one, makes the window periodic: with 320 points
    // it is 0 at i = 0, reaches 1 at i = 160, and the next zero would fall at i = 320.
    w[i] = (1.0f - std::cos(kTwoPi * static_cast<float>(i) / static_cast<float>(kFrameLength))) / 2.0f;
  }
  return w;
}

// HTK-scale triangles between 0 and 8000 Hz over the 161 FFT bins, each
// peaking at 1 (no area normalisation).
std::vector<float> mel_filterbank() {
  constexpr float kMelMax = 2840.0232f;  // 2595 * log10(1 + 8000 / 700)
  // Each band needs a left edge, a centre and a right edge, and neighbours share them, so 64 bands
  // take 66 points.
  std::array<float, kMelBands + 2> p{};
  for (std::size_t j = 0; j < p.size(); ++j) {
    // The points are evenly spaced in mel, which makes the triangles wider in Hz as the frequency
    // rises.
    const float mel = static_cast<float>(j) * kMelMax / static_cast<float>(kMelBands + 1);
    const float hz = 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
    // Converts Hz to a bin position: bins are 50 Hz apart, so 8000 Hz is 160, the last bin.
    // Positions stay fractional, as rounding would distort the narrow low bands.
    p[j] = hz * static_cast<float>(kFftSize) / static_cast<float>(kSampleRate);
  }
  std::vector<float> fb(kMelBands * kBins, 0.0f);
  for (std::size_t m = 0; m < kMelBands; ++m) {
    const float l = p[m], c = p[m + 1], r = p[m + 2];
    for (std::size_t k = 0; k < kBins; ++k) {
      const float x = static_cast<float>(k);
      float weight = 0.0f;
      // The width tests prevent a division by zero, and the centre belongs to the rising side
      // only. Band 0 has edges at about 0, 0.55 and 1.13, so bin 0 gets 0 and bin 1 gets (1.13 -
      // 1) / (1.13 - 0.55), about 0.22.
      if (l <= x && x <= c && c > l) {
        weight = (x - l) / (c - l);
      } else if (c < x && x <= r && r > c) {
        weight = (r - x) / (r - c);
      }
      fb[m * kBins + k] = weight;
    }
  }
  return fb;
}

std::string trim_unicode_whitespace(const std::string& s) { return std::string(core::trim_unicode_white_space(s)); }

}  // namespace

GigaAMModel::GigaAMModel(Ort::Session session, std::shared_ptr<const FftPlan> fft)
    : window_(periodic_hann()),
      filterbank_(mel_filterbank()),
      fft_(std::move(fft)),
      session_(std::move(session)),
      drop_notice_(log_target(), "Dropping GigaAMModel") {}

std::expected<GigaAMModel, EngineError> GigaAMModel::open(const std::filesystem::path& path, FftPlanner& planner) {
  auto session = open_engine_session(path);
  if (!session) return std::unexpected(EngineError::ort(std::move(session.error())));

  // These queries can throw. Each name is owned by a temporary that frees it at the end of the
  // statement, so the output name is copied into a string for later runs.
  auto listed = ort_call([&] {
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session->GetInputCount(); ++i) {
      log::info(log_target(), "Model input: name={}, type={}", session->GetInputNameAllocated(i, allocator).get(),
                describe_type(session->GetInputTypeInfo(i)));
    }
    for (std::size_t i = 0; i < session->GetOutputCount(); ++i) {
      log::info(log_target(), "Model output: name={}, type={}", session->GetOutputNameAllocated(i, allocator).get(),
                describe_type(session->GetOutputTypeInfo(i)));
    }
    // With no outputs the name stays empty, and `infer` later reports that as a shape error.
    return session->GetOutputCount() > 0 ? std::string(session->GetOutputNameAllocated(0, allocator).get())
                                         : std::string();
  });
  if (!listed) return std::unexpected(EngineError::ort(std::move(listed.error())));

  // The planner may allocate a new plan. The model shares ownership of it, so it does not depend
  // on the planner staying alive.
  auto fft = ort_call([&] { return planner.plan_fft_forward(kFftSize); });
  if (!fft) return std::unexpected(EngineError::ort(std::move(fft.error())));

  GigaAMModel model(std::move(*session), std::move(*fft));
  model.output_name_ = std::move(*listed);
  return model;
}

LogMel GigaAMModel::log_mel(std::span<const float> samples) const {
  LogMel out;
  // This test also protects the subtraction below, which is unsigned and would wrap around for
  // shorter input.
  if (samples.size() < kFrameLength) return out;
  // Samples that do not fill another whole frame are dropped: 479 give 159 / 160 + 1 = 1 frame,
  // 480 give 2.
  const std::size_t frames = (samples.size() - kFrameLength) / kHop + 1;
  out.frames = frames;

  // Power spectra of all frames side by side (bin-major), then one product
  // with the filterbank.
  std::vector<float> power(kBins * frames);
  // One buffer serves all frames. The transform overwrites it, and the next frame refills every
  // element.
  std::vector<std::complex<float>> buffer(kFftSize);
  for (std::size_t t = 0; t < frames; ++t) {
    const float* frame = samples.data() + t * kHop;
    for (std::size_t i = 0; i < kFrameLength; ++i) buffer[i] = {frame[i] * window_[i], 0.0f};
    [[maybe_unused]] const bool done = fft_->process(buffer);  // the buffer is one whole transform
    // The input is real, so the upper half of the spectrum mirrors the lower and 161 of the 320
    // values are enough. `std::norm` is the squared magnitude, that is the power.
    for (std::size_t k = 0; k < kBins; ++k) power[k * frames + t] = std::norm(buffer[k]);
  }

  out.values.assign(kMelBands * frames, 0.0f);
  for (std::size_t m = 0; m < kMelBands; ++m) {
    float* row = out.values.data() + m * frames;
    const float* weights = filterbank_.data() + m * kBins;
    for (std::size_t k = 0; k < kBins; ++k) {
      const float w = weights[k];
      // A triangle covers only a few bins, so skipping zero weights avoids most passes over the
      // frames.
      if (w == 0.0f) continue;
      const float* bin = power.data() + k * frames;
      // With bins stored as rows, this loop walks both arrays contiguously.
      for (std::size_t t = 0; t < frames; ++t) row[t] += w * bin[t];
    }
  }
  // The limits are applied before the logarithm, so digital silence gives the log of the floor
  // instead of minus infinity.
  for (float& x : out.values) x = std::log(std::min(std::max(x, kLogFloor), kLogCeiling));
  log::debug(log_target(), "Mel spectrogram shape: [{}, {}]", kMelBands, frames);
  return out;
}

std::expected<std::string, EngineError> GigaAMModel::infer(const LogMel& features) {
  if (output_name_.empty()) return std::unexpected(EngineError::shape("the model has no output"));

  // Two layers of failure come back: the outer one holds what was thrown, the inner one an output
  // of the wrong type. Both are checked before the value is used.
  auto raw = ort_call([&]() -> std::expected<FloatOutput, OrtError> {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<std::int64_t, 3> feature_shape{1, static_cast<std::int64_t>(kMelBands),
                                                    static_cast<std::int64_t>(features.frames)};
    std::array<std::int64_t, 1> length{static_cast<std::int64_t>(features.frames)};
    const std::array<std::int64_t, 1> length_shape{1};
    // The tensors refer to the feature and length buffers without copying them, so these must
    // outlive `Run`. `const_cast` is needed because the API takes a mutable pointer even for
    // inputs.
    std::array<Ort::Value, 2> inputs{
        Ort::Value::CreateTensor<float>(memory, const_cast<float*>(features.values.data()), features.values.size(),
                                        feature_shape.data(), feature_shape.size()),
        Ort::Value::CreateTensor<std::int64_t>(memory, length.data(), length.size(), length_shape.data(),
                                               length_shape.size()),
    };
    // Matched to `inputs` by position, so both arrays must keep the same order.
    const std::array<const char*, 2> input_names{"features", "feature_lengths"};
    const char* output_name = output_name_.c_str();
    auto outputs = session_.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                                &output_name, 1);
    return float_output(std::move(outputs), output_name_);
  });
  if (!raw) return std::unexpected(EngineError::ort(std::move(raw.error())));
  if (!*raw) return std::unexpected(EngineError::ort(std::move(raw->error())));
  const auto& shape = (*raw)->shape;
  if (shape.size() != 3) {
    return std::unexpected(EngineError::shape(
        fmt::format("expected 3 dimensions [batch, frames, classes], got [{}]", fmt::join(shape, ", "))));
  }
  log::debug(log_target(), "Log probs shape: [{}]", fmt::join(shape, ", "));

  // A negative dimension becomes 0 here, because converting it to an unsigned type would give a
  // huge size.
  const auto dims = [&](std::size_t i) { return static_cast<std::size_t>(std::max<std::int64_t>(shape[i], 0)); };
  LogProbsView view;
  view.batch = dims(0);
  view.frames = dims(1);
  view.classes = dims(2);
  const float* data = (*raw)->value.GetTensorData<float>();
  // The view borrows from `raw`, so decoding has to finish before this function returns.
  view.data = std::span<const float>(data, data == nullptr ? 0 : view.batch * view.frames * view.classes);
  return decode(view);
}

// Greedy CTC decoding of the first batch entry: take the best class of each frame, merge runs of
// the same class, drop blanks and join the rest.
std::expected<std::string, EngineError> GigaAMModel::decode(const LogProbsView& log_probs) {
  const auto [data, batch, frames, classes] = log_probs;
  // Has to come first: with no batch the size check below would accept empty data, and the loop
  // would then read a row that does not exist.
  if (batch == 0) {
    return std::unexpected(EngineError::shape(fmt::format(
        "index 0 is out of bounds for axis 0 with size 0 (log-probabilities [0, {}, {}])", frames, classes)));
  }
  // Once this holds, every row the loop reads lies inside `data`.
  if (data.size() != batch * frames * classes) {
    return std::unexpected(EngineError::shape(fmt::format("{} values do not fill the shape [{}, {}, {}]",
                                                          data.size(), batch, frames, classes)));
  }

  std::string text;
  std::optional<std::size_t> previous;
  for (std::size_t t = 0; t < frames; ++t) {
    const float* row = data.data() + t * classes;
    std::size_t best = 0;
    for (std::size_t c = 1; c < classes; ++c) {
      // The strict comparison lets the lowest index win a tie. With zero classes `best` stays 0,
      // which is skipped below.
      if (row[c] > row[best]) best = c;
    }
    const bool repeat = previous == best;
    // Updated even for skipped classes, so a blank separates equal tokens: the sequence 5, 5,
    // blank, 5 emits token 5 twice, while 5, 5, 5 emits it once.
    previous = best;
    // Ids from `kBlank` upwards are never looked up in the vocabulary, and class 0 produces no
    // text.
    if (repeat || best >= kBlank || best == 0) continue;
    const std::string_view token = GIGAAM_VOCABULARY[best];
    if (token.starts_with(kWordMark)) {
      // The mark stands for a space before the word, left out at the start of the text: "▁a", "b",
      // "▁c" become "ab c".
      if (!text.empty()) text += ' ';
      text += token.substr(kWordMark.size());
    } else {
      text += token;
    }
  }
  // Logs the text as joined, before the outer whitespace is trimmed.
  log::trace(log_target(), "Decoded {} frames into {:?}", frames, text);
  return trim_unicode_whitespace(text);
}

}  // namespace vellacor::speech_engines
