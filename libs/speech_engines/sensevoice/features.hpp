#pragma once
// The acoustic front end of the SenseVoice model: 80 log-mel filterbank
// energies per 25 ms frame, frames stacked into low-frame-rate rows, then
// per-column normalisation. Pure functions; every call builds its own tables.
#include <cstddef>
#include <span>
#include <vector>

namespace vellacor::speech_engines::sense_voice {

inline constexpr std::size_t kSampleRate = 16000;
inline constexpr std::size_t kFrameLength = 400;  // 25 ms
inline constexpr std::size_t kFrameHop = 160;     // 10 ms
inline constexpr std::size_t kFftSize = 512;
inline constexpr std::size_t kBins = kFftSize / 2 + 1;
inline constexpr std::size_t kMelBands = 80;

// Row-major, one row per time step.
struct FeatureMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> values;  // rows * cols

  float at(std::size_t row, std::size_t col) const { return values[row * cols + col]; }
};

// The symmetric 400-point Hamming window.
std::vector<float> hamming_window();
// kMelBands rows of kBins weights, 20 Hz to 8000 Hz.
std::vector<float> mel_filterbank();

// T x 80 log-mel energies; samples are scaled by 32768 unless
// `normalize_samples`. Fewer than 400 samples give no rows.
FeatureMatrix compute_fbank(std::span<const float> samples, bool normalize_samples);

// R x 80m rows of m stacked frames, one row every n frames, no padding.
// `n` must be at least 1.
FeatureMatrix apply_lfr(const FeatureMatrix& fbank, std::size_t m, std::size_t n);

// value = (value + neg_mean[j]) * inv_stddev[j] per column j. Refuses, and
// leaves the matrix as it was, when either list is shorter than a row.
[[nodiscard]] bool apply_cmvn(FeatureMatrix& lfr, std::span<const float> neg_mean, std::span<const float> inv_stddev);

}  // namespace vellacor::speech_engines::sense_voice
