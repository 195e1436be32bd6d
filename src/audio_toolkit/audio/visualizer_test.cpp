#include "audio_toolkit/audio/visualizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>

#include "desktop/testing.hpp"

namespace vellacor::audio_toolkit {
namespace {

using Bands = AudioVisualizer::BandTable;
using Levels = AudioVisualizer::Levels;

// A sine that completes exactly `bin` cycles in the 512-sample window, so the
// windowed spectrum is known in closed form: 128 * A at the bin, 64 * A at
// each neighbour, nothing elsewhere.
std::vector<float> bin_tone(unsigned bin, float amplitude, std::size_t n = 512) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * bin * static_cast<double>(i) / 512.0));
  }
  return out;
}

// The display mapping and neighbour smoothing, in double, on that closed-form
// spectrum.
Levels expected_levels(const Bands& bands, unsigned bin, double amplitude) {
  auto power = [&](unsigned k) {
    if (k == bin) return std::pow(128.0 * amplitude, 2);
    if (k + 1 == bin || k == bin + 1) return std::pow(64.0 * amplitude, 2);
    return 0.0;
  };
  std::array<double, 16> l{};
  for (std::size_t b = 0; b < 16; ++b) {
    auto [start, end] = bands[b];
    if (!(start < end && end <= 256)) continue;
    double p = 0;
    for (unsigned k = start; k < end; ++k) p += power(k);
    const double a = p / (end - start);
    const double db = a <= 1e-12 ? -80.0 : 20.0 * std::log10(std::sqrt(a) / 512.0);
    const double v = std::clamp((db + 55.0) / 47.0, 0.0, 1.0);
    l[b] = std::clamp(std::pow(v * 1.3, 0.7), 0.0, 1.0);
  }
  for (std::size_t i = 1; i < 15; ++i) l[i] = l[i] * 0.7 + l[i - 1] * 0.15 + l[i + 1] * 0.15;
  Levels out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<float>(l[i]);
  return out;
}

TEST(AudioVisualizer, BandTables) {
  // clang-format off
  const Bands at16k = {{{12, 13}, {13, 14}, {14, 16}, {16, 20}, {20, 24}, {24, 29}, {29, 34}, {34, 41}, {41, 49},
                        {49, 57}, {57, 67}, {67, 77}, {77, 88}, {88, 101}, {101, 114}, {114, 128}}};
  const Bands at48k = {{{4, 5}, {4, 5}, {4, 5}, {5, 6}, {6, 8}, {8, 9}, {9, 11}, {11, 13}, {13, 16}, {16, 19},
                        {19, 22}, {22, 25}, {25, 29}, {29, 33}, {33, 38}, {38, 42}}};
  // clang-format on
  EXPECT_EQ(AudioVisualizer(16000).band_table(), at16k);
  EXPECT_EQ(AudioVisualizer(48000).band_table(), at48k);
  Bands below800{};
  below800.fill({256, 256});
  EXPECT_EQ(AudioVisualizer(700).band_table(), below800);
}

TEST(AudioVisualizer, SilenceDcAndLowRatesGiveZeros) {
  struct Row {
    const char* what;
    std::uint32_t rate;
    std::vector<float> block;
  };
  const std::vector<Row> rows = {
      {"silence", 16000, std::vector<float>(512, 0.0f)},
      {"DC offset", 48000, std::vector<float>(600, 0.4f)},
      {"loud tone below 800 Hz device rate", 700, bin_tone(40, 0.9f)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    AudioVisualizer meter(r.rate);
    auto levels = meter.feed(r.block);
    ASSERT_TRUE(levels.has_value());
    EXPECT_THAT(*levels, ::testing::Each(0.0f));
  }
}

TEST(AudioVisualizer, ToneLevelsFollowTheDisplayMapping) {
  struct Row {
    std::uint32_t rate;
    unsigned bin;
    float amplitude;
  };
  const Row rows[] = {
      {16000, 12, 1.0f},    // lowest band, loud enough to reach the top of the scale
      {16000, 45, 0.1f},    // a middle band
      {16000, 120, 0.5f},   // the highest band, which smoothing leaves alone
      {16000, 26, 0.02f},   // close to the bottom of the scale
      {16000, 26, 0.003f},  // below it: all zeros
      {48000, 23, 0.2f},    // a middle band at 48 kHz
      {48000, 4, 0.05f},    // the three lowest bands share this bin
      {44100, 30, 0.3f},    // a rate that divides into no band edge evenly
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.rate << " Hz, bin " << r.bin << ", amplitude " << r.amplitude);
    AudioVisualizer meter(r.rate);
    auto levels = meter.feed(bin_tone(r.bin, r.amplitude));
    ASSERT_TRUE(levels.has_value());
    auto want = expected_levels(meter.band_table(), r.bin, r.amplitude);
    for (std::size_t b = 0; b < 16; ++b) EXPECT_NEAR((*levels)[b], want[b], 2e-3) << "band " << b;
  }
}

TEST(AudioVisualizer, SmoothingRunsUpwardsOnAlreadySmoothedValues) {
  AudioVisualizer meter(16000);
  // Bin 45 lies inside band 8 (41..49) with both neighbours, so only band 8
  // has energy before smoothing.
  auto levels = meter.feed(bin_tone(45, 0.1f));
  ASSERT_TRUE(levels.has_value());
  const float l = (*levels)[8] / 0.7225f;  // the band's own level
  EXPECT_NEAR((*levels)[7], 0.15f * l, 1e-5);
  EXPECT_NEAR((*levels)[8], (0.7f + 0.15f * 0.15f) * l, 1e-5);
  EXPECT_NEAR((*levels)[9], 0.15f * 0.7225f * l, 1e-5);
  EXPECT_NEAR((*levels)[10], 0.15f * 0.15f * 0.7225f * l, 1e-5);
  EXPECT_EQ((*levels)[6], 0.0f);
  EXPECT_EQ((*levels)[0], 0.0f);
}

TEST(AudioVisualizer, ToneDominatesItsOwnBand) {
  for (std::uint32_t rate : {16000u, 48000u}) {
    AudioVisualizer probe(rate);
    for (std::size_t b = 0; b < 16; ++b) {
      auto [start, end] = probe.band_table()[b];
      // At 48 kHz the three lowest bands are one bin; the first of them owns it.
      if (b > 0 && probe.band_table()[b - 1] == probe.band_table()[b]) continue;
      SCOPED_TRACE(::testing::Message() << rate << " Hz, band " << b);
      AudioVisualizer meter(rate);
      auto levels = meter.feed(bin_tone((start + end) / 2, 0.05f));
      ASSERT_TRUE(levels.has_value());
      EXPECT_EQ(std::max_element(levels->begin(), levels->end()) - levels->begin(), static_cast<long>(b));
    }
  }
}

TEST(AudioVisualizer, MeasuresTheFirst512PendingSamplesThenDropsThemAll) {
  auto tone = bin_tone(45, 0.1f, 2048);
  AudioVisualizer whole(16000);
  auto reference = whole.feed(std::span<const float>(tone).first(512));
  ASSERT_TRUE(reference.has_value());

  AudioVisualizer meter(16000);
  EXPECT_FALSE(meter.feed(std::span<const float>(tone).first(511)).has_value());
  // The next block, however long, completes the window; its samples beyond
  // the window are not measured.
  std::vector<float> next(tone.begin() + 511, tone.begin() + 512);
  next.resize(900, 0.9f);
  auto levels = meter.feed(next);
  ASSERT_TRUE(levels.has_value());
  EXPECT_EQ(*levels, *reference);
  // Nothing is left over: another 511 samples are not enough.
  EXPECT_FALSE(meter.feed(std::span<const float>(tone).first(511)).has_value());
}

TEST(AudioVisualizer, ResetDropsPendingSamples) {
  AudioVisualizer meter(16000);
  std::vector<float> block(300, 0.1f);
  EXPECT_FALSE(meter.feed(block).has_value());
  meter.reset();
  EXPECT_FALSE(meter.feed(block).has_value());
  EXPECT_TRUE(meter.feed(block).has_value());
}

TEST(EmitMicLevels, ReachTheOverlayPageOnceAndTheBackEndListeners) {
  desktop::test_support::HeadlessApp h;
  auto app = h.app();
  std::array<float, 16> levels{};
  for (std::size_t i = 0; i < 16; ++i) levels[i] = static_cast<float>(i) / 16.0f;
  levels[3] = std::numeric_limits<float>::quiet_NaN();
  levels[4] = std::numeric_limits<float>::infinity();
  desktop::Json want = desktop::Json::array();
  for (float v : levels) want.push_back(std::isfinite(v) ? desktop::Json(v) : desktop::Json(nullptr));

  std::promise<desktop::Json> heard;
  auto id = app.listen("mic-level", [&heard](const desktop::Json& payload) { heard.set_value(payload); });

  desktop::WindowConfig overlay;
  overlay.label = "recording_overlay";
  overlay.visible = false;
  ASSERT_TRUE(app.create_window(overlay).has_value());
  // Sent from a worker while the main thread is busy: the meter must not
  // wait for it.
  std::promise<void> sent;
  std::thread worker;
  app.run_on_main_sync([&] {
    worker = std::thread([&] {
      emit_mic_levels(app, levels);
      sent.set_value();
    });
    EXPECT_EQ(sent.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
  });
  worker.join();

  auto events = h.backend().page_events();
  ASSERT_EQ(events.size(), 1u) << "one page event per meter frame, for the overlay alone";
  EXPECT_EQ(events[0].label, "recording_overlay");
  EXPECT_EQ(events[0].event, "mic-level");
  EXPECT_EQ(events[0].payload, want);
  EXPECT_EQ(events[0].payload.dump().find("NaN"), std::string::npos);
  auto got = heard.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(got.get(), want);
  app.unlisten(id);
}

}  // namespace
}  // namespace vellacor::audio_toolkit
