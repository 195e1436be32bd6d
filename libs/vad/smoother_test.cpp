/*
 * Drives VadSmoother with a scripted inner detector, so the gate's behaviour is checked without a
 * model. Each frame is filled with its own index, which lets the returned samples tell which
 * frames came back and in what order. A table pairs scripts with the number of frames expected
 * after each step, and one parameterised test replays them while checking that no frame is handed
 * back twice. Separate tests cover whose memory an open gate returns and the effects of asking
 * through frame_is_speech.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "vad/vad.hpp"

namespace vellacor::vad {
namespace {

constexpr std::size_t kFrame = 480;

// Answers from a script: 'S' speech, '.' not speech, 'E' an error.
class ScriptedDetector final : public SpeechDetector {
 public:
  // `clears` is borrowed, so the counter must outlive the detector and the smoother that owns it.
  explicit ScriptedDetector(std::string script, int* clears) : script_(std::move(script)), clears_(clears) {}
  // The smoother is expected to ask its inner detector through frame_is_speech only; a call here
  // would surface as an unscripted error.
  FeedResult feed_frame(std::span<const float>) override { return std::unexpected(std::string("not used")); }
  std::expected<bool, std::string> frame_is_speech(std::span<const float>) override {
    // at() throws once the script runs out, so asking for more decisions than there are frames
    // fails the test. The position advances even for 'E', which is why the message uses next_ - 1:
    // an 'E' in second place reports failure 1.
    char d = script_.at(next_++);
    if (d == 'E') return std::unexpected("scripted failure " + std::to_string(next_ - 1));
    return d == 'S';
  }
  void clear_state() override { ++*clears_; }

 private:
  std::string script_;
  std::size_t next_ = 0;
  int* clears_;
};

// Small whole numbers are exact in float, so frames_in can cast them back to the index without
// rounding.
std::vector<float> frame_of(int index, std::size_t size = kFrame) {
  return std::vector<float>(size, static_cast<float>(index));
}

// Frame indices carried by a returned view, one per 480-sample block.
std::vector<int> frames_in(std::span<const float> samples) {
  std::vector<int> out;
  for (std::size_t at = 0; at < samples.size(); at += kFrame) {
    out.push_back(static_cast<int>(samples[at]));
    // The std::min bound keeps the check inside the view if the last block is short; such a block
    // still counts as one entry.
    for (std::size_t i = at; i < std::min(at + kFrame, samples.size()); ++i) {
      if (samples[i] != samples[at]) ADD_FAILURE() << "mixed block at sample " << i;
    }
  }
  return out;
}

std::string rep(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

std::vector<int> cat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<int> n_of(int value, int n) { return std::vector<int>(static_cast<std::size_t>(n), value); }

// `returned` needs one entry for each script letter except 'C', because clearing takes no frame.
struct Case {
  const char* name;
  std::size_t prefill, hangover, onset;
  // 'S' speech, '.' not speech, 'E' inner error, 'C' clear_state (not a frame).
  std::string script;
  // Per fed frame: frames handed back, or -1 for an error.
  std::vector<int> returned;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case
// for failures to show the name and script.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name << " \"" << c.script << '"'; }

const std::vector<Case>& cases() {
  // How the numbers arise, for 15, 15, 2: after 20 silent frames, speech at 20 and 21 opens the
  // gate with frames 6 to 21, a full ring of 16. In the hangover case, frames 0 and 1 open it, 2
  // to 16 use up the hangover and 17 closes it. If speech then returns at 21 and 22, only 17 to 22
  // come back, six frames, since 7 to 16 were already handed out.
  static const std::vector<Case> table = {
      {"single speech frame never opens", 15, 15, 2, "S.", {0, 0}},
      {"alternating never opens", 15, 15, 2, "S.S.S.S.", n_of(0, 8)},
      {"onset hands back both frames", 15, 15, 2, "SS", {0, 2}},
      {"onset after silence hands back a full pre-roll", 15, 15, 2, rep('.', 20) + "SS", cat({n_of(0, 21), {16}})},
      {"open gate hands back each frame", 15, 15, 2, "SSSS", {0, 2, 1, 1}},
      {"hangover of 15 then the 16th closes", 15, 15, 2, "SS" + rep('.', 17), cat({{0, 2}, n_of(1, 15), {0, 0}})},
      {"speech in the hangover restarts it", 15, 15, 2, "SS" + rep('.', 10) + "S" + rep('.', 16),
       cat({{0, 2}, n_of(1, 10), {1}, n_of(1, 15), {0}})},
      // The pre-roll reaches back into frames the hangover already handed
      // back: only the closing frame and the new speech come back.
      {"re-onset right after closing", 15, 15, 2, "SS" + rep('.', 16) + "SS", cat({{0, 2}, n_of(1, 15), {0, 0, 3}})},
      {"re-onset a few frames after closing", 15, 15, 2, "SS" + rep('.', 19) + "SS",
       cat({{0, 2}, n_of(1, 15), n_of(0, 5), {6}})},
      {"clear while open closes the gate and empties the ring", 15, 15, 2, "SSCSS", {0, 2, 0, 2}},
      // The caller keeps the failed frame; the pre-roll stops behind it.
      {"an error keeps the onset count, the pre-roll starts after it", 15, 15, 2, "SES", {0, -1, 1}},
      {"an error in silence leaves only later frames for the pre-roll", 15, 15, 2, "..E..SS", {0, 0, -1, 0, 0, 0, 4}},
      {"an error while open hands nothing back", 15, 15, 2, "SSES.", {0, 2, -1, 1, 1}},
      {"short ring, longer onset, one hangover frame", 2, 1, 3, "SS.SSS..SSS", {0, 0, 0, 0, 0, 3, 1, 0, 0, 0, 3}},
      {"no pre-roll, no hangover, single-frame onset", 0, 0, 1, "S.S", {1, 0, 1}},
  };
  return table;
}

class SmootherTable : public ::testing::TestWithParam<Case> {};

TEST_P(SmootherTable, ReturnsScriptedLengthsAndNeverAFrameTwice) {
  const Case& c = GetParam();
  std::string decisions;
  for (char ch : c.script) {
    // Dropping 'C' keeps the position in the detector's script equal to the frame index, which the
    // expected error text relies on.
    if (ch != 'C') decisions.push_back(ch);
  }
  int inner_clears = 0;
  VadSmoother smoother(std::make_unique<ScriptedDetector>(decisions, &inner_clears), c.prefill, c.hangover, c.onset);
  // Not emptied on 'C': the index runs on across a clear, so a frame from before it must not come
  // back either.
  std::set<int> handed_back;
  int index = 0;
  std::size_t step = 0;
  for (char ch : c.script) {
    if (ch == 'C') {
      smoother.clear_state();
      continue;
    }
    SCOPED_TRACE(::testing::Message() << "frame " << index << " ('" << ch << "')");
    auto frame = frame_of(index);
    auto got = smoother.feed_frame(frame);
    // Guards the read below against a table row that is too short; the check after the loop
    // catches one that is too long.
    ASSERT_LT(step, c.returned.size());
    const int want = c.returned[step++];
    if (want < 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "scripted failure " + std::to_string(index));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      // A dropped frame counts as zero samples, so one comparison covers both outcomes.
      const std::size_t samples = got->has_value() ? (*got)->size() : 0;
      EXPECT_EQ(samples, static_cast<std::size_t>(want) * kFrame);
      if (got->has_value()) {
        // What comes back is always a run of frames that ends with this one.
        auto frames = frames_in(**got);
        for (std::size_t i = 0; i < frames.size(); ++i) {
          // With 16 frames returned at index 21, entry 0 must be 21 - 15 = 6 and entry 15 must be
          // 21.
          EXPECT_EQ(frames[i], index - static_cast<int>(frames.size() - 1 - i));
          EXPECT_TRUE(handed_back.insert(frames[i]).second) << "frame " << frames[i] << " handed back twice";
        }
      }
    }
    ++index;
  }
  EXPECT_EQ(step, c.returned.size());
  EXPECT_EQ(inner_clears, 0) << "clearing the smoother must not reset its inner detector";
}

INSTANTIATE_TEST_SUITE_P(Sequences, SmootherTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             // Parameterised test names may hold only letters, digits and
                             // underscores, and must be unique, so two case names must not differ
                             // in punctuation alone. The cast is needed because isalnum is
                             // undefined for negative char values.
                             name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
                           }
                           return name;
                         });

TEST(VadSmoother, OpenGateHandsBackTheCallersFrameWithoutCopy) {
  int clears = 0;
  VadSmoother smoother(std::make_unique<ScriptedDetector>("SSS", &clears), 15, 15, 2);
  // Named variables, because the returned view may point into the caller's frame and the test
  // compares addresses.
  auto a = frame_of(0), b = frame_of(1), c = frame_of(2);
  ASSERT_TRUE(smoother.feed_frame(a).has_value());
  ASSERT_TRUE(smoother.feed_frame(b).has_value());
  auto got = smoother.feed_frame(c);
  ASSERT_TRUE(got.has_value() && got->has_value());
  // The second frame opened the gate and came back through the smoother's own buffer; from the
  // third on, the view must be the caller's memory.
  EXPECT_EQ((*got)->data(), c.data());
  EXPECT_EQ((*got)->size(), c.size());
}

TEST(VadSmoother, FrameIsSpeechFeedsTheFrameWithAllItsEffects) {
  int clears = 0;
  VadSmoother smoother(std::make_unique<ScriptedDetector>("SSE", &clears), 15, 15, 2);
  // The same samples serve for all three calls, as the scripted detector ignores them and only the
  // gate's counters change.
  auto f = frame_of(0);
  EXPECT_EQ(smoother.frame_is_speech(f), false);  // below the onset
  EXPECT_EQ(smoother.frame_is_speech(f), true);   // opened
  auto err = smoother.frame_is_speech(f);
  ASSERT_FALSE(err.has_value());
  // The third decision has index 2, which shows that each call used up exactly one.
  EXPECT_EQ(err.error(), "scripted failure 2");
}

}  // namespace
}  // namespace vellacor::vad
