// The real voice-activity model on speech made by espeak-ng, against silence
// and noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "vad/testdata/fixtures.hpp"
#include "vad/vad.hpp"

namespace vellacor::vad {
namespace {

// At 16 kHz, 480 samples are 30 ms (480 / 16000 = 0.030). This must equal
// SileroVad::kFrameSamples, because the detector rejects a frame of another length.
constexpr std::size_t kFrame = 480;
const std::filesystem::path kModel = VELLACOR_RESOURCES_DIR "/models/silero_vad_v4.onnx";

class RealModel : public ::testing::Test {
 protected:
  // Speech is synthesised once for the whole suite, since it takes two external processes. If
  // either command fails, speech_ stays null and the assertion in SetUp stops each test before its
  // body runs.
  static void SetUpTestSuite() {
    test::TempDir dir;
    auto wav = dir.path() / "speech.wav";
    auto raw = dir.path() / "speech.f32";
    // The second command resamples to 16 kHz mono and drops the WAV header, because read_f32 takes
    // the file as bare 32-bit floats from its first byte.
    if (!test::run(fmt::format("espeak-ng -v en -s 150 -w '{}' 'The quick brown fox jumps over the lazy dog, "
                               "and then it runs far away into the quiet forest.'",
                               wav.string())) ||
        !test::run(
            fmt::format("sox '{}' -r 16000 -c 1 -e floating-point -b 32 -t raw '{}'", wav.string(), raw.string()))) {
      return;
    }
    speech_ = new std::vector<float>(test::read_f32(raw));
  }
  static void TearDownTestSuite() {
    delete speech_;
    speech_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(speech_, nullptr);
    ASSERT_GT(speech_->size(), 16000u) << "espeak-ng made less than a second of speech";
  }

  // `lead` and `tail` frames of silence around the speech, cut to whole frames.
  static std::vector<float> padded(std::size_t lead, std::size_t tail) {
    std::vector<float> out(lead * kFrame, 0.0f);
    out.insert(out.end(), speech_->begin(), speech_->end());
    // Rounds up to a whole frame with zeros before adding the tail, so the last `tail` frames hold
    // nothing but silence. With lead 30, tail 30 and 16001 speech samples: 14400 + 16001 = 30401
    // samples, rounded up to 64 frames, then 94 frames in total.
    out.resize((out.size() + kFrame - 1) / kFrame * kFrame + tail * kFrame, 0.0f);
    return out;
  }
  static std::vector<float> probabilities(const std::vector<float>& audio) {
    // A new Vad per call starts with zeroed recurrent state, so results don't depend on audio
    // scored earlier.
    auto vad = Vad::create(kModel, 16000);
    EXPECT_TRUE(vad.has_value()) << vad.error();
    std::vector<float> out;
    if (!vad) return out;
    for (std::size_t at = 0; at + kFrame <= audio.size(); at += kFrame) {
      auto p = vad->compute(std::span<const float>(audio).subspan(at, kFrame));
      EXPECT_TRUE(p.has_value()) << p.error();
      // A failed step still adds an entry, so p[i] keeps belonging to frame i. The -1 would pass
      // the "below" checks, but the expectation above has already failed the test.
      out.push_back(p.value_or(-1.0f));
    }
    return out;
  }
  static float rms(std::span<const float> s) {
    float sum = 0;
    for (float v : s) sum += v * v;
    return std::sqrt(sum / static_cast<float>(s.size()));
  }

  static std::vector<float>* speech_;
};
std::vector<float>* RealModel::speech_ = nullptr;

// Frames whose loudness says they hold speech (espeak-ng leaves true digital
// silence between its words, so a low bar separates the two well).
std::vector<std::size_t> loud_frames(const std::vector<float>& audio, float bar) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i * kFrame < audio.size(); ++i) {
    float sum = 0;
    // Reads a full frame from each start, so the audio must be a whole number of frames long.
    for (std::size_t k = 0; k < kFrame; ++k) sum += audio[i * kFrame + k] * audio[i * kFrame + k];
    if (std::sqrt(sum / kFrame) > bar) out.push_back(i);
  }
  return out;
}

TEST_F(RealModel, SpeechScoresHighAndSilenceLow) {
  constexpr std::size_t lead = 30, tail = 30;
  auto audio = padded(lead, tail);
  auto p = probabilities(audio);
  auto loud = loud_frames(audio, 0.05f);
  // Without enough loud frames the percentage below would prove little; with none it would hold
  // trivially.
  ASSERT_GT(loud.size(), 40u);

  std::size_t confident = 0;
  for (std::size_t i : loud) confident += p[i] > 0.9f ? 1 : 0;
  // Whole-number form of "at least 95 %": 41 loud frames give 41 * 95 = 3895, so 39 of them must
  // be confident.
  EXPECT_GE(confident * 100, loud.size() * 95) << "loud speech frames mostly score above 0.9";

  for (std::size_t i = 0; i < lead; ++i) EXPECT_LT(p[i], 0.1f) << "leading silence, frame " << i;
  // The recurrent state needs a few frames to let go of the speech.
  for (std::size_t i = p.size() - tail + 10; i < p.size(); ++i) {
    EXPECT_LT(p[i], 0.1f) << "trailing silence, frame " << i;
  }
}

TEST_F(RealModel, QuietNoiseIsNotSpeech) {
  // The fixed seed repeats the same noise on each run with a given standard library.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> audio(200 * kFrame);
  for (float& v : audio) v = noise(rng);
  auto p = probabilities(audio);
  ASSERT_EQ(p.size(), 200u);
  for (std::size_t i = 0; i < p.size(); ++i) EXPECT_LT(p[i], 0.3f) << "noise frame " << i;
}

TEST_F(RealModel, DetectorChainKeepsTheSpeechAndDropsTheSilence) {
  constexpr std::size_t lead = 60, tail = 60;
  auto audio = padded(lead, tail);
  const std::size_t frames = audio.size() / kFrame;
  auto silero = SileroVad::create(kModel, 16000, 0.3f);
  ASSERT_TRUE(silero.has_value()) << silero.error();
  // Up to 15 earlier frames of pre-roll, 15 frames of hangover, and two speech frames in a row to
  // open.
  VadSmoother chain(std::make_unique<SileroVad>(std::move(*silero)), 15, 15, 2);
  chain.clear_state();

  // What comes back always ends with the current frame, so its length tells
  // which frames the recording holds.
  std::set<std::size_t> kept;
  for (std::size_t i = 0; i < frames; ++i) {
    auto r = chain.feed_frame(std::span<const float>(audio).subspan(i * kFrame, kFrame));
    ASSERT_TRUE(r.has_value()) << r.error();
    if (!r->has_value()) continue;
    ASSERT_EQ((*r)->size() % kFrame, 0u);
    const std::size_t n = (*r)->size() / kFrame;
    for (std::size_t k = 0; k < n; ++k) {
      // For n frames returned at frame i, the first is i + 1 - n. Opening at i = 61 with n = 16
      // gives frames 46 to 61.
      EXPECT_TRUE(kept.insert(i + 1 - n + k).second) << "frame " << i + 1 - n + k << " kept twice";
    }
  }
  // A lower bar than in the scoring test, so the quieter edges of words must survive too.
  auto speech = loud_frames(audio, 0.01f);
  ASSERT_FALSE(speech.empty());
  for (std::size_t i : speech) EXPECT_TRUE(kept.contains(i)) << "speech frame " << i << " was dropped";
  ASSERT_FALSE(kept.empty());
  // Opening at frame i keeps audio back to i - 15, so a first kept frame of 44 or later means the
  // gate opened at frame 59 at the earliest.
  EXPECT_GE(*kept.begin(), lead - 16) << "more than the pre-roll of leading silence was kept";
  // Leaves five frames beyond the 15 of hangover, for silence the model may still score as speech
  // right after a word.
  EXPECT_LE(*kept.rbegin(), speech.back() + 20) << "more than the hangover of trailing silence was kept";
}

}  // namespace
}  // namespace vellacor::vad
