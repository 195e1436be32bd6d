/*
 * Checks that ChunkResampler turns audio of a given rate into 16 kHz frames of fixed size,
 * whatever block sizes it is fed in. The tests build a resampler with make, stream a signal
 * through run, which pushes blocks and then flushes with finish, and compare the gathered samples
 * with a ramp, an ideal sine or another run. Exact equality is used where two runs must agree,
 * tolerances where a filter shapes the signal.
 */
#include "audio_toolkit/audio/resampler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace vellacor::audio_toolkit {
namespace {

constexpr std::size_t kFrame = ChunkResampler::kFrameSize;

std::vector<float> sine(std::uint32_t rate, double freq, float amplitude, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The phase comes from the index in double, so no rounding error builds up over a long signal.
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  }
  return out;
}

// Feeds `input` in blocks whose sizes cycle through `blocks` and gathers the
// frames; `finish` adds the flush.
struct Collected {
  std::vector<float> samples;
  std::size_t frames_before_finish = 0;
};
// `blocks` must not be empty and needs a non-zero size, or the loop cannot advance. The last block
// is cut to what is left of the input.
Collected run(ChunkResampler& r, std::span<const float> input, std::vector<std::size_t> blocks, bool finish = true) {
  Collected c;
  auto sink = [&](std::span<const float> frame) {
    EXPECT_EQ(frame.size(), kFrame);
    c.samples.insert(c.samples.end(), frame.begin(), frame.end());
  };
  for (std::size_t at = 0, i = 0; at < input.size(); ++i) {
    const std::size_t n = std::min(blocks[i % blocks.size()], input.size() - at);
    r.push(input.subspan(at, n), sink);
    at += n;
  }
  c.frames_before_finish = c.samples.size() / kFrame;
  if (finish) r.finish(sink);
  return c;
}

ChunkResampler make(std::uint32_t rate) {
  auto r = ChunkResampler::create(rate);
  // Throwing fails the calling test before an empty result could be dereferenced.
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}

// One cycle is 3806 samples, 446 more than seven frames of 480, so block ends fall at different
// places in a frame on each pass.
const std::vector<std::size_t> kIrregular = {441, 1024, 7, 2000, 333, 1};

TEST(ChunkResampler, SixteenKilohertzPassesThroughUntouched) {
  auto r = make(16000);
  EXPECT_TRUE(r.bypassed());
  std::vector<float> ramp(680);
  // Starting at 1 keeps every input sample non-zero, so none can be mistaken for padding.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i + 1) / 1000.0f;
  // 100 + 379 stops one sample short of a frame, the block of 1 completes it, and 200 are left for
  // finish to pad.
  auto c = run(r, ramp, {100, 379, 1, 200});
  EXPECT_EQ(c.frames_before_finish, 1u);
  ASSERT_EQ(c.samples.size(), 2 * kFrame);
  // A stop 200 samples into the second frame: those 200, then 280 zeros.
  std::vector<float> want(ramp);
  want.resize(2 * kFrame, 0.0f);
  EXPECT_EQ(c.samples, want);
}

struct Conversion {
  std::uint32_t rate;
  double freq;
};

class Conversions : public ::testing::TestWithParam<Conversion> {};

TEST_P(Conversions, LengthFrequencyAndEnergySurvive) {
  const auto [rate, freq] = GetParam();
  const float amplitude = 0.5f;
  const std::size_t n = 2 * rate + 777;  // not a whole number of chunks
  auto input = sine(rate, freq, amplitude, n);
  auto r = make(rate);
  EXPECT_FALSE(r.bypassed());
  auto c = run(r, input, kIrregular);

  const double expected = static_cast<double>(n) * 16000.0 / rate;
  EXPECT_GE(static_cast<double>(c.samples.size()), expected - 1.0);
  // Padding may add less than one frame: 88977 samples at 44100 Hz give about 32282, which fill 68
  // frames or 32640 samples.
  EXPECT_LT(static_cast<double>(c.samples.size()), expected + kFrame + 1.0);
  // Frames come out while audio streams in, held back only by the latency.
  EXPECT_GE(static_cast<double>(c.frames_before_finish * kFrame), expected - 3000.0);

  // Away from the edges the output is the same sine sampled at 16 kHz, in
  // time with the input: no gap, repeat or shift at any chunk or frame join.
  const std::size_t from = 1600, to = static_cast<std::size_t>(expected) - 1600;
  double max_error = 0, energy = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double ideal = amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / 16000.0);
    // Comparing index by index exposes even a shift of one sample: at 440 Hz that alone gives an
    // error of up to 0.086.
    max_error = std::max(max_error, std::abs(c.samples[i] - ideal));
    energy += static_cast<double>(c.samples[i]) * c.samples[i];
  }
  EXPECT_LT(max_error, 0.005);
  const double rms = std::sqrt(energy / static_cast<double>(to - from));
  EXPECT_NEAR(rms, amplitude / std::numbers::sqrt2, 0.005);
  // The padding of the last frame is silence.
  for (std::size_t i = static_cast<std::size_t>(expected) + 1; i < c.samples.size(); ++i) {
    ASSERT_EQ(c.samples[i], 0.0f) << "sample " << i;
  }
}

// Each tone lies below half its input rate and below 8000 Hz, half the output rate, so it must
// survive. Test names come from the rate, so a rate may appear only once.
INSTANTIATE_TEST_SUITE_P(Rates, Conversions,
                         ::testing::Values(Conversion{44100, 440.0}, Conversion{48000, 1000.0},
                                           Conversion{8000, 3000.0}, Conversion{22050, 440.0},
                                           Conversion{96000, 5000.0}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

TEST(ChunkResampler, BlockSizesDoNotChangeTheOutput) {
  auto input = sine(48000, 523.25, 0.4f, 48000);
  auto one_block = make(48000);
  auto reference = run(one_block, input, {input.size()});
  for (const std::vector<std::size_t>& blocks :
       std::vector<std::vector<std::size_t>>{{1}, {1023, 1}, {1024}, {480}, kIrregular}) {
    auto r = make(48000);
    EXPECT_EQ(run(r, input, blocks).samples, reference.samples) << "first block size " << blocks[0];
  }
}

TEST(ChunkResampler, FinishLeavesItReadyForAFreshSignal) {
  auto first = sine(44100, 440.0, 0.5f, 30000);
  auto second = sine(44100, 880.0, 0.3f, 20000);
  auto reused = make(44100);
  // Run only for the state it leaves behind: leftover samples or filter history would alter the
  // next output.
  run(reused, first, kIrregular);
  auto again = run(reused, second, kIrregular);
  auto fresh = make(44100);
  EXPECT_EQ(again.samples, run(fresh, second, kIrregular).samples);
}

TEST(ChunkResampler, FinishWithNothingBufferedEmitsNothing) {
  // Covers both the bypass and the converting path; the latter must not flush its latency as a
  // silent frame.
  for (std::uint32_t rate : {16000u, 48000u}) {
    auto r = make(rate);
    int frames = 0;
    r.finish([&](std::span<const float>) { ++frames; });
    EXPECT_EQ(frames, 0) << rate;
  }
}

TEST(ChunkResampler, ZeroRateIsAnError) {
  auto r = ChunkResampler::create(0);
  // Must stop the test here, since error() may only be read when there is no value.
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ::testing::StartsWith("Failed to create resampler"));
}

}  // namespace
}  // namespace vellacor::audio_toolkit
