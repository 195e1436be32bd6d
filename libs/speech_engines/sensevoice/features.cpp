/*
 * Turns samples into model input in three steps: log mel energies per frame, stacking of
 * neighbouring frames into wide rows, and a shift and scale of each column. The matrices are
 * stored row by row, so a row starts at its index times the column count. Input too short for a
 * step gives zero rows rather than an error.
 */
#include "speech_engines/sensevoice/features.hpp"

#include <cmath>
#include <complex>

#include "core/log.hpp"
#include "speech_engines/common/engine.hpp"
#include "speech_engines/common/fft_planner.hpp"

namespace vellacor::speech_engines::sense_voice {

namespace {

const std::string& log_target() {
  static const std::string target = engine_log_target("sense_voice::model");
  return target;
}

constexpr float kSampleScale = 32768.0f;
constexpr float kPreemphasis = 0.97f;
constexpr float kLogFloor = 1e-10f;

float mel_scale(float hz) { return 1127.0f * std::log(1.0f + hz / 700.0f); }

}  // namespace

// Dividing by the length minus one puts the last sample at a full turn, so both ends get 0.54 -
// 0.46 = 0.08.
std::vector<float> hamming_window() {
  std::vector<float> w(kFrameLength);
  for (std::size_t j = 0; j < kFrameLength; ++j) {
    const float angle = (static_cast<float>(j) * 6.2831855f) / static_cast<float>(kFrameLength - 1);
    const float product = -0.46f * std::cos(angle);
    w[j] = 0.54f + product;
  }
  return w;
}

// Spaces the band edges evenly in mel and converts them back to fractional FFT bins. Band b rises
// from edge b to b + 1 and falls to b + 2, so neighbours overlap. Edges of 2, 4 and 6.5 give bin 3
// a weight of 0.5 and bin 5 a weight of 0.6.
std::vector<float> mel_filterbank() {
  const float mel_low = mel_scale(20.0f);
  const float mel_high = mel_scale(8000.0f);
  const float delta = (mel_high - mel_low) / static_cast<float>(kMelBands + 1);
  std::vector<float> p(kMelBands + 2);
  for (std::size_t i = 0; i < p.size(); ++i) {
    const float mel = mel_low + static_cast<float>(i) * delta;
    const float hz = (std::exp(mel / 1127.0f) - 1.0f) * 700.0f;
    p[i] = (hz * static_cast<float>(kFftSize)) / static_cast<float>(kSampleRate);
  }
  std::vector<float> fb(kMelBands * kBins, 0.0f);
  for (std::size_t b = 0; b < kMelBands; ++b) {
    const float l = p[b], c = p[b + 1], r = p[b + 2];
    for (std::size_t k = 0; k < kBins; ++k) {
      const float x = static_cast<float>(k);
      float weight = 0.0f;
      if (l < x && x < c) {
        weight = (x - l) / (c - l);
      } else if (c <= x && x < r) {
        weight = (r - x) / (r - c);
      }
      fb[b * kBins + k] = weight;
    }
  }
  return fb;
}

FeatureMatrix compute_fbank(std::span<const float> samples, bool normalize_samples) {
  FeatureMatrix out;
  out.cols = kMelBands;
  // The length test comes first because the unsigned subtraction would wrap for short input.
  // Samples after the last whole frame are dropped.
  out.rows = samples.size() < kFrameLength ? 0 : (samples.size() - kFrameLength) / kFrameHop + 1;
  if (out.rows > 0) {
    std::vector<float> scaled(samples.begin(), samples.end());
    // When the flag is false, samples are raised to the 16-bit range, so 0.5 becomes 16384; when
    // true, they are used as given.
    if (!normalize_samples)
      for (float& s : scaled) s *= kSampleScale;

    const auto window = hamming_window();
    const auto filterbank = mel_filterbank();
    FftPlanner planner;
    const auto fft = planner.plan_fft_forward(kFftSize);
    constexpr float kFirstScale = 1.0f - kPreemphasis;

    out.values.resize(out.rows * kMelBands);
    std::vector<float> x(kFrameLength);
    std::vector<std::complex<float>> spectrum(kFftSize);
    std::vector<float> power(kBins);
    for (std::size_t t = 0; t < out.rows; ++t) {
      const float* frame = scaled.data() + t * kFrameHop;
      // Works on a copy, so that pre-emphasis does not alter samples the next frame may share.
      x.assign(frame, frame + kFrameLength);
      // Right to left, so each step still sees its unchanged left neighbour.
      for (std::size_t j = kFrameLength - 1; j >= 1; --j) x[j] = x[j] - kPreemphasis * x[j - 1];
      // The first sample has no left neighbour and stands in for it: x - 0.97x.
      x[0] = x[0] * kFirstScale;
      for (std::size_t j = 0; j < kFrameLength; ++j) spectrum[j] = {x[j] * window[j], 0.0f};
      // The transform overwrites the buffer, so the padding must be zeroed again for each frame.
      for (std::size_t j = kFrameLength; j < kFftSize; ++j) spectrum[j] = {0.0f, 0.0f};
      [[maybe_unused]] const bool done = fft->process(spectrum);  // one whole transform
      for (std::size_t k = 0; k < kBins; ++k) {
        const float re = spectrum[k].real(), im = spectrum[k].imag();
        power[k] = re * re + im * im;
      }
      float* row = out.values.data() + t * kMelBands;
      for (std::size_t b = 0; b < kMelBands; ++b) {
        const float* weights = filterbank.data() + b * kBins;
        float energy = 0.0f;
        for (std::size_t k = 0; k < kBins; ++k) energy += weights[k] * power[k];
        // Silence has zero energy and is floored to log(1e-10), about -23. NaN is passed on, since
        // the comparison alone would turn it into the floor.
        row[b] = std::isnan(energy) ? energy : std::log(energy >= kLogFloor ? energy : kLogFloor);
      }
    }
  }
  log::debug(log_target(), "FBANK features: [{}, {}]", out.rows, out.cols);
  return out;
}

FeatureMatrix apply_lfr(const FeatureMatrix& fbank, std::size_t m, std::size_t n) {
  FeatureMatrix out;
  out.cols = fbank.cols * m;
  // A zero shift would divide by zero, so it yields no rows, as do too few frames.
  if (n > 0 && fbank.rows >= m) {
    // With m = 7 and n = 6, 8 frames give (8 - 7) / 6 + 1 = 1 row and the last frame is dropped;
    // 13 frames give 2 rows that share frame 6.
    out.rows = (fbank.rows - m) / n + 1;
    out.values.reserve(out.rows * out.cols);
    for (std::size_t i = 0; i < out.rows; ++i) {
      const float* first = fbank.values.data() + i * n * fbank.cols;
      out.values.insert(out.values.end(), first, first + out.cols);
    }
  }
  log::debug(log_target(), "After LFR: [{}, {}]", out.rows, out.cols);
  return out;
}

bool apply_cmvn(FeatureMatrix& lfr, std::span<const float> neg_mean, std::span<const float> inv_stddev) {
  // Checked before anything is written, so false means the matrix is unchanged. Longer vectors are
  // accepted and their extra values ignored.
  if (neg_mean.size() < lfr.cols || inv_stddev.size() < lfr.cols) return false;
  for (std::size_t i = 0; i < lfr.rows; ++i) {
    float* row = lfr.values.data() + i * lfr.cols;
    for (std::size_t j = 0; j < lfr.cols; ++j) {
      // The mean arrives already negated, so it is added: -20 with 8 and 0.5 gives -6.
      const float shifted = row[j] + neg_mean[j];
      row[j] = shifted * inv_stddev[j];
    }
  }
  return true;
}

}  // namespace vellacor::speech_engines::sense_voice
