#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "speech_engines/gigaam/engine.hpp"
#include "speech_engines/gigaam/test_fixtures.hpp"

namespace se = vellacor::speech_engines;

namespace {

using se::gigaam_testing::kDir;
using se::gigaam_testing::read_f32;

// Frames of log-probabilities whose best classes are `best` (out of
// `classes`).
std::vector<float> frames_with_best(const std::vector<std::size_t>& best, std::size_t classes) {
  std::vector<float> data(best.size() * classes, -5.0f);
  for (std::size_t t = 0; t < best.size(); ++t) data[t * classes + best[t]] = -0.1f;
  return data;
}

std::string decode_best(const std::vector<std::size_t>& best, std::size_t classes = 257) {
  const auto data = frames_with_best(best, classes);
  auto text = se::GigaAMModel::decode({data, 1, best.size(), classes});
  EXPECT_TRUE(text) << text.error().display();
  return text.value_or("<error>");
}

class GigaAMFeatures : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine_.load_model(kDir / "echo.onnx")); }
  const se::GigaAMModel& model() const { return *engine_.model(); }
  se::GigaAMEngine engine_;
};

}  // namespace

TEST(GigaAMDecode, GreedyCtcCollapsesRepeatsSkipsBlanksAndJoinsWords) {
  struct Case {
    std::vector<std::size_t> best;
    std::string text;
  };
  const std::vector<Case> cases{
      {{5, 5, 256, 5}, "сс"},   // the blank separates the repeats
      {{5, 5, 5}, "с"},
      {{21, 4}, "са"},          // a word mark with nothing before it adds no space
      {{4, 21}, "а с"},
      {{0, 256, 1}, ""},        // unknown, blank, a lone word mark at the start
      {{4, 1}, "а"},            // a lone word mark at the end leaves a space, trimmed
      {{4, 1, 1, 4}, "а а"},    // repeated word marks collapse
      {{4, 0, 4}, "аа"},        // the unknown token also separates repeats
      {{161, 256, 7, 129, 224, 255}, "Сбер, Включи\"«"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.best));
    EXPECT_EQ(decode_best(c.best), c.text);
  }
}

TEST(GigaAMDecode, ClassesFromTheBlankOnAreBlankAndTheFirstMaximumWins) {
  // More classes than the vocabulary and blank: all of them are blanks.
  EXPECT_EQ(decode_best({4, 300, 4, 257}, 301), "аа");
  // Ties go to the lower class.
  std::vector<float> tie(257, -3.0f);
  tie[9] = tie[4] = -1.0f;
  EXPECT_EQ(se::GigaAMModel::decode({tie, 1, 1, 257}).value(), "а");
  // With no classes at all every frame's best class is 0 (unknown).
  EXPECT_EQ(se::GigaAMModel::decode({{}, 1, 3, 0}).value(), "");
  // Only batch row 0 counts.
  auto two_rows = frames_with_best({4, 9}, 257);
  const auto second = frames_with_best({5, 5}, 257);
  two_rows.insert(two_rows.end(), second.begin(), second.end());
  EXPECT_EQ(se::GigaAMModel::decode({two_rows, 2, 2, 257}).value(), "ат");
}

TEST(GigaAMDecode, ArraysWithoutARowOrWithTooFewValuesAreShapeErrors) {
  const auto data = frames_with_best({4}, 257);
  for (const se::LogProbsView& view : {se::LogProbsView{{}, 0, 5, 257}, se::LogProbsView{data, 1, 2, 257}}) {
    auto text = se::GigaAMModel::decode(view);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), se::EngineError::Kind::Shape);
    EXPECT_TRUE(text.error().display().starts_with("Tensor shape error: ")) << text.error().display();
  }
}

TEST_F(GigaAMFeatures, FrameCountIgnoresTheTail) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases{
      {0, 0}, {319, 0}, {320, 1}, {479, 1}, {480, 2}, {16000, 99}};
  for (const auto& [samples, frames] : cases) {
    const std::vector<float> audio(samples, 0.25f);
    const auto mel = model().log_mel(audio);
    EXPECT_EQ(mel.frames, frames) << samples;
    EXPECT_EQ(mel.values.size(), 64 * frames) << samples;
  }
}

TEST_F(GigaAMFeatures, SilenceSitsAtTheLogFloor) {
  const std::vector<float> silence(1600, 0.0f);
  const auto mel = model().log_mel(silence);
  ASSERT_EQ(mel.frames, 9u);
  for (float v : mel.values) ASSERT_EQ(v, std::log(1e-9f));
}

TEST_F(GigaAMFeatures, WindowAndFilterbankShapes) {
  const auto& w = model().window();
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_FLOAT_EQ(w[80], 0.5f);
  EXPECT_FLOAT_EQ(w[160], 1.0f);
  EXPECT_FLOAT_EQ(w[1], w[319]);  // periodic: symmetric about 160, not 159.5
  const auto fb = model().filterbank();
  ASSERT_EQ(fb.size(), 64u * 161u);
  for (std::size_t m = 0; m < 64; ++m) {
    const auto row = fb.subspan(m * 161, 161);
    const float peak = *std::max_element(row.begin(), row.end());
    EXPECT_GT(peak, 0.0f) << m;
    EXPECT_LE(peak, 1.0f) << m;
  }
  EXPECT_EQ(fb[0], 0.0f);  // band 0 starts at 0 Hz with weight 0
}

TEST_F(GigaAMFeatures, SpeechMatchesAnIndependentReference) {
  const auto speech = read_f32(kDir.parent_path() / "gigaam_speech.f32");
  const auto reference = read_f32(kDir / "speech_log_mel.f32");
  ASSERT_GT(speech.size(), 16000u);
  const auto mel = model().log_mel(speech);
  ASSERT_EQ(mel.frames, (speech.size() - 320) / 160 + 1);
  ASSERT_EQ(reference.size(), mel.values.size());

  // Float32 FFT rounding is relative to a frame's strongest band, so weak
  // bands are compared in energy against that, strong ones in the log.
  std::size_t strong_cells = 0;
  for (std::size_t t = 0; t < mel.frames; ++t) {
    float loudest = -100.0f;
    for (std::size_t m = 0; m < 64; ++m) loudest = std::max(loudest, reference[m * mel.frames + t]);
    for (std::size_t m = 0; m < 64; ++m) {
      const float want = reference[m * mel.frames + t];
      const float got = mel.at(m, t);
      if (want > loudest - std::log(1e4f)) {
        ++strong_cells;
        ASSERT_NEAR(got, want, 2e-4f) << "band " << m << " frame " << t;
      } else {
        ASSERT_NEAR(std::exp(got), std::exp(want), std::exp(loudest) * 1e-6f + 1e-9f)
            << "band " << m << " frame " << t;
      }
    }
  }
  EXPECT_GT(strong_cells, mel.values.size() / 4);
}
