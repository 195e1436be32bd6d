// The model step and the thresholded detector against tiny generated models
// whose answers are known exactly (see testdata/make_test_models.py).
#include "vad/vad.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vad/session.hpp"
#include "vad/testdata/fixtures.hpp"

namespace vellacor::vad {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ProbeModels : public ::testing::Test {
 protected:
  // The models are generated once and shared; each test builds its own Vad or detector from them,
  // so no recurrent state leaks between tests.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    test::run(fmt::format("/usr/bin/python3 '{}/libs/vad/testdata/make_test_models.py' '{}'", VELLACOR_SOURCE_DIR,
                          dir_->path().string()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path model(const char* name) { return dir_->path() / name; }

  // Throws because ASSERT macros work only in functions returning void; GoogleTest reports the
  // exception as a failure of the calling test.
  static Vad probe_vad(std::int64_t rate = 16000) {
    auto vad = Vad::create(model("probe.onnx"), rate);
    if (!vad) throw std::runtime_error(vad.error());
    return std::move(*vad);
  }
  static SileroVad probe_detector() {
    auto d = SileroVad::create(model("probe.onnx"), 16000, 0.3f);
    if (!d) throw std::runtime_error(d.error());
    return std::move(*d);
  }

  // A frame for the probe model: `value` is added to the answer; the next
  // three samples ask for the element counts of hn, cn and output.
  static std::vector<float> frame(float value, float hn = 128, float cn = 128, float out = 1, std::size_t size = 480) {
    std::vector<float> f(size, 0.0f);
    // The first four samples are control values, so `size` must be at least 4.
    f[0] = value;
    f[1] = hn;
    f[2] = cn;
    f[3] = out;
    return f;
  }

  static test::TempDir* dir_;
};
test::TempDir* ProbeModels::dir_ = nullptr;

// After k successful steps the probe answers value + k + 1000 * 2k.
float after_steps(int k, float value = 0.0f) { return value + static_cast<float>(k) + 1000.0f * 2.0f * k; }

TEST_F(ProbeModels, StateCarriesFromStepToStepWithoutMixingHAndC) {
  Vad vad = probe_vad();
  for (int k = 0; k < 4; ++k) {
    auto p = vad.compute(frame(0.25f));
    ASSERT_TRUE(p.has_value()) << p.error();
    // Exact comparison works because 0.25 and the sums are exact in float; the last round expects
    // 0.25 + 3 + 6000 = 6003.25.
    EXPECT_EQ(*p, after_steps(k, 0.25f));
  }
}

TEST_F(ProbeModels, SampleRateReachesTheModel) {
  // A rate other than the 16000 used elsewhere, where a first step answers just `value`; here the
  // answer must shift to -8000.
  Vad vad = probe_vad(8000);
  auto p = vad.compute(frame(0.0f));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(*p, -8000.0f);
}

TEST_F(ProbeModels, AFailedStepLeavesBothStatesUnchanged) {
  struct Bad {
    const char* what;
    std::vector<float> frame;
    const char* error;
  };
  // The "short cn" row matters most: hn is already valid there, so storing it before checking cn
  // would leave h one step ahead. "empty output" does the same with both states valid.
  const std::vector<Bad> bad = {
      {"short hn", frame(0, 127), "output \"hn\" has 127 elements, expected 128"},
      {"short cn", frame(0, 128, 127), "output \"cn\" has 127 elements, expected 128"},
      {"empty hn", frame(0, 0), "output \"hn\" has 0 elements, expected 128"},
      {"empty output", frame(0, 128, 128, 0), "output \"output\" is empty"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    Vad vad = probe_vad();
    // A successful step first, so the states are no longer zero and a reset would show up as well
    // as an advance.
    ASSERT_TRUE(vad.compute(frame(0)).has_value());
    auto failed = vad.compute(b.frame);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), b.error);
    auto next = vad.compute(frame(0));
    ASSERT_TRUE(next.has_value()) << next.error();
    // Expects 2001, the answer after one step. Had the failed step counted, it would be 4002.
    EXPECT_EQ(*next, after_steps(1)) << "the failed step must not advance h or c";
  }
}

TEST_F(ProbeModels, MissingOrWronglyTypedOutputIsAnError) {
  for (const char* name : {"no_output.onnx", "int_output.onnx"}) {
    SCOPED_TRACE(name);
    auto vad = Vad::create(model(name), 16000);
    // Creation succeeds for both models: their outputs are first looked at when compute runs.
    ASSERT_TRUE(vad.has_value()) << vad.error();
    auto p = vad->compute(frame(0));
    ASSERT_FALSE(p.has_value());
    // Only the word is matched, because the message may come from the runtime as well as from the
    // checks in vad.cpp.
    EXPECT_THAT(p.error(), HasSubstr("output"));
  }
}

TEST_F(ProbeModels, CreationErrors) {
  auto missing = dir_->path() / "absent.onnx";
  auto session = create_vad_session(missing);
  ASSERT_FALSE(session.has_value());
  // The path must be in the message, here and again below once SileroVad has put its prefix in
  // front.
  EXPECT_THAT(session.error(), HasSubstr(missing.string()));

  auto detector = SileroVad::create(missing, 16000, 0.3f);
  ASSERT_FALSE(detector.has_value());
  EXPECT_THAT(detector.error(), StartsWith("Failed to create VAD: "));
  EXPECT_THAT(detector.error(), HasSubstr(missing.string()));

  auto garbage = dir_->path() / "garbage.onnx";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // file is opened as a model.
  std::ofstream(garbage) << "this is not a model";
  auto from_garbage = SileroVad::create(garbage, 16000, 0.3f);
  ASSERT_FALSE(from_garbage.has_value());
  EXPECT_THAT(from_garbage.error(), StartsWith("Failed to create VAD: "));
  // The runtime's wording is not pinned down; it is enough that something follows the prefix.
  EXPECT_GT(from_garbage.error().size(), std::string("Failed to create VAD: ").size());
}

TEST_F(ProbeModels, ThresholdIsStrict) {
  struct Row {
    float probability;
    bool speech;
  };
  // 0.3 equals the threshold and must not count as speech, while 0.3000001 is only a few float
  // steps above it and must.
  const Row rows[] = {
      {0.0f, false}, {0.3f, false}, {0.3000001f, true}, {0.9f, true}, {std::numeric_limits<float>::quiet_NaN(), false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.probability);
    SileroVad a = probe_detector();
    EXPECT_EQ(a.frame_is_speech(frame(r.probability)), r.speech);
    // A second detector, because the probe's answer grows with each step and the first has already
    // taken one.
    SileroVad b = probe_detector();
    auto f = frame(r.probability);
    auto fed = b.feed_frame(f);
    ASSERT_TRUE(fed.has_value()) << fed.error();
    ASSERT_EQ(fed->has_value(), r.speech);
    if (r.speech) {
      EXPECT_EQ((*fed)->data(), f.data());  // the caller's own frame
      EXPECT_EQ((*fed)->size(), 480u);
    }
  }
}

TEST_F(ProbeModels, WrongFrameLengthIsRejectedWithoutRunningTheModel) {
  for (std::size_t size : {479u, 481u, 0u}) {
    SCOPED_TRACE(size);
    SileroVad d = probe_detector();
    // 481 samples, so first(size) is valid for all three lengths. The value 0.9 would count as
    // speech if the model ran.
    auto source = frame(0.9f, 128, 128, 1, 481);
    auto fed = d.feed_frame(std::span<const float>(source).first(size));
    ASSERT_FALSE(fed.has_value());
    EXPECT_EQ(fed.error(), fmt::format("expected 480 samples, got {}", size));
    // Had the model run, the state would have moved one step and this frame
    // would score 0.8 instead of 0.8 - 2001.
    EXPECT_EQ(d.frame_is_speech(frame(0.8f - after_steps(1))), false);
  }
}

TEST_F(ProbeModels, ModelErrorsArePrefixed) {
  SileroVad d = probe_detector();
  // The state error from compute must arrive whole behind the detector's prefix.
  auto r = d.frame_is_speech(frame(0.9f, 128, 127));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Silero VAD error: output \"cn\" has 127 elements, expected 128");
}

TEST_F(ProbeModels, ClearStateKeepsTheRecurrentState) {
  SileroVad d = probe_detector();
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(d.frame_is_speech(frame(0)).has_value());
  d.clear_state();
  // Scores 0.8 only when the three earlier steps still count.
  EXPECT_EQ(d.frame_is_speech(frame(0.8f - after_steps(3))), true);
}

TEST_F(ProbeModels, WrongLengthThroughTheSmootherStaysInTheRing) {
  auto inner = probe_detector();
  VadSmoother smoother(std::make_unique<SileroVad>(std::move(inner)), 15, 15, 2);
  // One sample short: the smoother stores a frame of any length before its inner detector rejects
  // it.
  std::vector<float> short_frame(479, 0.5f);
  auto err = smoother.feed_frame(short_frame);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), "expected 480 samples, got 479");

  auto first = frame(0.9f);
  auto r1 = smoother.feed_frame(first);
  ASSERT_TRUE(r1.has_value()) << r1.error();
  // The first speech frame only brings the onset count to 1 of 2.
  EXPECT_FALSE(r1->has_value());
  // Lowered by one step, not two, because the rejected frame never reached the model; the score is
  // about 0.9 again.
  auto second = frame(0.9f - after_steps(1));
  auto r2 = smoother.feed_frame(second);
  // Two whole frames, 960 samples. With the rejected frame included it would be 479 + 960 = 1439.
  ASSERT_TRUE(r2.has_value() && r2->has_value());
  // The failed frame is in the ring, but its caller has kept it already: the
  // pre-roll starts after it.
  EXPECT_EQ((*r2)->size(), 480u + 480u);
}

}  // namespace
}  // namespace vellacor::vad
