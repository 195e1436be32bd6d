/*
 * Pins the front end stage by stage: the frames and rows a sample count yields, agreement with a
 * float64 reference, and how stacking and normalisation place and change single cells. Each test
 * builds or reads its own input, so no state passes between them. Where two lists are compared
 * cell by cell, their sizes are asserted first.
 */
#include "speech_engines/sensevoice/features.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/log.hpp"
#include "speech_engines/sensevoice/test_fixtures.hpp"

namespace sv = vellacor::speech_engines::sense_voice;
namespace vlog = vellacor::log;
using vellacor::speech_engines::sense_voice_testing::kDir;
using vellacor::speech_engines::sense_voice_testing::read_f32;

namespace {
// The natural log of 1e-10, which a cell takes when its energy is zero.
constexpr float kSilence = -23.02585f;

std::vector<float> tone(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.4f * std::sin(0.2f * static_cast<float>(i));
  return s;
}
}  // namespace

TEST(SenseVoiceFeatures, FrameAndRowCountsTakeOnlyWholeWindows) {
  struct Case {
    std::size_t samples, frames, rows;
  };
  // Frames are (samples - 400) / 160 + 1 and rows (frames - 7) / 6 + 1, rounded down. The cases
  // straddle the steps: 1359 samples give 6 frames and no row, 1360 give 7 frames and the first
  // row.
  const std::vector<Case> cases{{0, 0, 0},    {399, 0, 0},  {400, 1, 0},  {559, 1, 0},    {560, 2, 0},
                                {1359, 6, 0}, {1360, 7, 1}, {2319, 12, 1}, {2320, 13, 2}, {16000, 98, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    // Must exist before the calls that log; a new one per case keeps the expected counts at one.
    vlog::Capture capture;
    const auto fbank = sv::compute_fbank(tone(c.samples), false);
    EXPECT_EQ(fbank.rows, c.frames);
    EXPECT_EQ(fbank.cols, 80u);
    EXPECT_EQ(fbank.values.size(), c.frames * 80);
    const auto lfr = sv::apply_lfr(fbank, 7, 6);
    EXPECT_EQ(lfr.rows, c.rows);
    EXPECT_EQ(lfr.cols, 560u);
    EXPECT_EQ(lfr.values.size(), c.rows * 560);
    EXPECT_EQ(capture.count(vlog::Level::debug, "FBANK features: [" + std::to_string(c.frames) + ", 80]"), 1u);
    EXPECT_EQ(capture.count(vlog::Level::debug, "After LFR: [" + std::to_string(c.rows) + ", 560]"), 1u);
  }
}

TEST(SenseVoiceFeatures, MatchesTheReferenceComputedFromTheDefinitions) {
  // The generator computes pre-emphasis inside each frame, the symmetric
  // Hamming window, the 512-point power spectrum and the 80 triangles in
  // float64; the float32 pipeline must agree in every cell.
  const auto input = read_f32(kDir / "fbank_input.f32");
  const auto reference = read_f32(kDir / "fbank_reference.f32");
  const auto fbank = sv::compute_fbank(input, false);
  ASSERT_EQ(fbank.rows, (input.size() - 400) / 160 + 1);
  ASSERT_EQ(fbank.values.size(), reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    ASSERT_NEAR(fbank.values[i], reference[i], 2e-3) << "frame " << i / 80 << " band " << i % 80;
  }
}

TEST(SenseVoiceFeatures, SampleScalingAndTheLogFloor) {
  const auto silence = sv::compute_fbank(std::vector<float>(800, 0.0f), false);
  ASSERT_EQ(silence.rows, 3u);
  for (float v : silence.values) EXPECT_FLOAT_EQ(v, kSilence);

  // Unscaled samples are 32768 times smaller: ln(32768^2) less in every cell.
  const auto input = read_f32(kDir / "fbank_input.f32");
  const auto scaled = sv::compute_fbank(input, false);
  const auto as_is = sv::compute_fbank(input, true);
  ASSERT_EQ(scaled.values.size(), as_is.values.size());
  for (std::size_t i = 0; i < scaled.values.size(); ++i) {
    // A cell held at the floor would not move with the scale, so the constant difference needs the
    // smaller value to stay above it.
    ASSERT_GT(as_is.values[i], kSilence);
    ASSERT_NEAR(scaled.values[i] - as_is.values[i], 20.79442f, 1e-3f) << i;
  }
}

TEST(SenseVoiceFeatures, FilterbankTrianglesAndWindow) {
  const auto fb = sv::mel_filterbank();
  ASSERT_EQ(fb.size(), 80u * 257u);
  // Band 0 starts at bin 0.64: bin 0 lies outside it. The last band ends
  // on bin 256 (a hair above it in float arithmetic), which weighs nothing.
  EXPECT_EQ(fb[0], 0.0f);
  EXPECT_GT(fb[1], 0.0f);
  EXPECT_LT(fb[79 * 257 + 256], 1e-4f);
  EXPECT_GT(fb[79 * 257 + 255], 0.0f);
  // Each triangle must catch at least one bin, or its band would stay at the log floor whatever
  // the input.
  for (std::size_t b = 0; b < 80; ++b) {
    float peak = 0.0f;
    for (std::size_t k = 0; k < 257; ++k) peak = std::max(peak, fb[b * 257 + k]);
    EXPECT_LE(peak, 1.0f) << b;
    EXPECT_GT(peak, 0.0f) << b;
  }
  const auto w = sv::hamming_window();
  ASSERT_EQ(w.size(), 400u);
  EXPECT_NEAR(w[0], 0.08f, 1e-6f);
  EXPECT_NEAR(w[399], 0.08f, 1e-6f);
  // The window's centre lies at 199.5, between two samples, so this value falls just short of 1.
  EXPECT_NEAR(w[200], 1.0f, 1e-4f);
}

TEST(SenseVoiceFeatures, LfrStacksWholeFramesWithoutPadding) {
  sv::FeatureMatrix fbank{20, 80, {}};
  // Each cell encodes its origin: frame 12, band 5 holds 12005. These whole numbers are exact in
  // float, so equality can be tested.
  for (std::size_t t = 0; t < 20; ++t)
    for (std::size_t b = 0; b < 80; ++b) fbank.values.push_back(static_cast<float>(t * 1000 + b));
  const auto lfr = sv::apply_lfr(fbank, 7, 6);
  ASSERT_EQ(lfr.rows, 3u);  // rows start at frames 0, 6 and 12; 18 has no whole window
  ASSERT_EQ(lfr.cols, 560u);
  for (std::size_t i = 0; i < lfr.rows; ++i)
    for (std::size_t k = 0; k < 7; ++k)
      for (std::size_t b = 0; b < 80; b += 13) EXPECT_EQ(lfr.at(i, k * 80 + b), static_cast<float>((i * 6 + k) * 1000 + b));

  // (20 - 3) / 1 + 1 = 18 rows; the last covers frames 17 to 19, so its third block starts with
  // frame 19.
  const auto overlap = sv::apply_lfr(fbank, 3, 1);
  EXPECT_EQ(overlap.rows, 18u);
  EXPECT_EQ(overlap.at(17, 2 * 80), 19000.0f);
}

TEST(SenseVoiceFeatures, CmvnShiftsThenScalesAndRefusesShortLists) {
  sv::FeatureMatrix m{2, 3, {1.0f, 2.0f, 3.0f, -1.0f, 0.5f, 10.0f}};
  const std::vector<float> neg_mean{-1.0f, -1.0f, -1.0f, 99.0f};  // extra entries are not used
  const std::vector<float> inv_stddev{2.0f, 2.0f, 2.0f};
  // Shift comes before scale: 10 becomes (10 - 1) * 2 = 18, where the other order would give 19.
  ASSERT_TRUE(sv::apply_cmvn(m, neg_mean, inv_stddev));
  EXPECT_EQ(m.values, (std::vector<float>{0.0f, 2.0f, 4.0f, -4.0f, -1.0f, 18.0f}));

  sv::FeatureMatrix before = m;
  EXPECT_FALSE(sv::apply_cmvn(m, std::vector<float>{1.0f, 1.0f}, inv_stddev));
  EXPECT_FALSE(sv::apply_cmvn(m, neg_mean, std::vector<float>{1.0f}));
  EXPECT_EQ(m.values, before.values);
}
