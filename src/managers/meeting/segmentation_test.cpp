// Segmentation with a scripted speech probability per frame and a clock the
// test moves, so segment bounds, pre-roll and job numbering are exact; then
// the thread on the real voice-activity model with espeak-ng speech.
#include "managers/meeting/segmentation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "audio_toolkit/audio/host/test_host.hpp"
#include "core/log.hpp"
#include "desktop/testing.hpp"

namespace vellacor::managers::meeting {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Taken {
  std::vector<SegmentJob> jobs;
  bool stopped = false;
};

// Everything queued so far, in the order the worker would take it.
Taken drain_queue(SegmentQueue& q) {
  // The loop ends at the first marker. After finish() that is the segmenter's own, and the one
  // pushed here stays behind; a partial still pending is not returned either, since markers go
  // before it.
  Taken t;
  q.push(std::nullopt);  // so take() cannot block past the end
  while (auto job = q.take()) t.jobs.push_back(std::move(*job));
  t.stopped = true;
  return t;
}

// Drives a segmenter without model, audio or real time: each test sets the probability and moves
// the clock through frames(), then looks at the queue and the emitted events. Sessions are
// numbered from 1000.
class SegmenterTest : public testing::Test {
 protected:
  SegmenterTest()
      : segmenter_(queue_, app_.app(), "user", [this](std::span<const float>) -> std::expected<float, std::string> {
          // Fails a single frame, then clears itself.
          if (fail_next_) {
            fail_next_ = false;
            return std::unexpected(std::string("bad frame"));
          }
          return probability_;
        }, [this] { return now_; }, 1000) {}

  // `n` frames of the given kind, the clock moving `tick` per frame.
  void frames(std::size_t n, bool speech, Clock::duration tick = 30ms) {
    // The classifier ignores the samples; their values only let a test tell silent frames from
    // speech in a finished job.
    std::vector<float> frame(kVadFrameSamples, speech ? 0.5f : 0.01f);
    probability_ = speech ? 0.9f : 0.1f;
    for (std::size_t i = 0; i < n; ++i) {
      // The clock moves first, so the segmenter sees the frame at the new time.
      now_ += tick;
      segmenter_.step(frame);
    }
  }
  std::vector<std::pair<bool, std::uint64_t>> activity() const {
    std::vector<std::pair<bool, std::uint64_t>> out;
    for (const auto& e : app_.backend().page_events())
      if (e.event == "voice-activity") {
        EXPECT_EQ(e.payload["source"], "user");
        EXPECT_GT(e.payload["timestamp"].get<std::uint64_t>(), 0u);
        out.emplace_back(e.payload["isActive"].get<bool>(), e.payload["sessionId"].get<std::uint64_t>());
      }
    return out;
  }

  desktop::test_support::HeadlessApp app_;
  std::shared_ptr<SegmentQueue> queue_ = std::make_shared<SegmentQueue>();
  float probability_ = 0;
  bool fail_next_ = false;
  Clock::time_point now_{};
  // Declared last because its constructor uses the app and the queue, and its callbacks read the
  // probability and the clock above.
  MeetingSegmenter segmenter_;
};

// The first segment is 72 frames, 34560 samples. Its 67th frame brings it to 32160, which sends
// the one partial and makes the final number 2. Before the second segment 20 silent frames, 9600
// samples, are trimmed to 3200.
TEST_F(SegmenterTest, PreRollIsAtMostTwoHundredMillisecondsHeardBefore) {
  frames(2, false);  // shortly after the start: less than a full pre-roll
  frames(3, true);
  frames(67, false);  // 2.01 s of silence by the clock ends it
  EXPECT_FALSE(segmenter_.in_speech());
  frames(20, false);
  frames(1, true);
  // One step of two seconds reaches the timeout at once, so only this silent frame is added.
  frames(1, false, 2s);
  auto t = drain_queue(*queue_);
  ASSERT_EQ(t.jobs.size(), 2u);
  EXPECT_EQ(t.jobs[0].samples.size(), 2 * 480 + 3 * 480 + 67 * 480u);
  EXPECT_EQ(t.jobs[0].speech_session_id, 1000u);
  EXPECT_EQ(t.jobs[0].samples.front(), 0.01f);  // pre-roll first
  EXPECT_EQ(t.jobs[1].samples.size(), PRE_ROLL_SAMPLES + 480 + 480);
  EXPECT_EQ(t.jobs[1].speech_session_id, 1001u);
  EXPECT_EQ(t.jobs[0].message_id, 2u);  // one partial at 32000 samples went before
  EXPECT_EQ(t.jobs[1].message_id, 1u);
  for (const auto& j : t.jobs) {
    EXPECT_TRUE(j.is_final);
    EXPECT_EQ(j.source, "user");
  }
  using A = std::vector<std::pair<bool, std::uint64_t>>;
  EXPECT_EQ(activity(), (A{{true, 1000}, {false, 1000}, {true, 1001}, {false, 1001}}));
}

// The 200 silent frames move the clock by just 200 ms. Adding 1800 ms gives exactly two seconds,
// and reaching the timeout is enough to end the segment.
TEST_F(SegmenterTest, SilenceIsTimedByTheClockNotTheSamples) {
  frames(1, true);
  frames(200, false, 1ms);  // six seconds of audio processed in 0.2 s
  EXPECT_TRUE(segmenter_.in_speech());
  frames(1, false, 1800ms);
  EXPECT_FALSE(segmenter_.in_speech());
}

// Partials fall at 32000, 64160 and 96320 samples, after 60, 127 and 194 speech frames. The next
// would need 128320, so the final takes number 4 at 100640 samples.
TEST_F(SegmenterTest, PartialsEveryTwoSecondsOfGrowthThenTheFinal) {
  frames(20, false);   // full pre-roll
  frames(202, true);   // 3200 + 96960 samples
  frames(1, false, 2s);
  auto t = drain_queue(*queue_);
  // Unread partials were replaced, and the final dropped the last one.
  ASSERT_EQ(t.jobs.size(), 1u);
  EXPECT_EQ(t.jobs[0].message_id, 4u);
  EXPECT_EQ(t.jobs[0].samples.size(), 3200u + 203 * 480);
}

// The same audio as in the test before, seen through the queue's log: nobody takes a job, so the
// first partial finds the slot empty, the next two each replace one, and the final clears the
// third.
TEST_F(SegmenterTest, UnreadPartialsAreReplacedAndTheFinalDropsTheLast) {
  log::Capture logs;
  frames(20, false);
  frames(202, true);
  frames(1, false, 2s);
  EXPECT_TRUE(logs.contains(log::Level::info, "Meeting user queue queued partial session=1000 msg=1"));
  EXPECT_TRUE(logs.contains(log::Level::info, "Meeting user queue replaced partial session=1000 msg=2"));
  EXPECT_TRUE(logs.contains(log::Level::info, "Meeting user queue replaced partial session=1000 msg=3"));
  EXPECT_FALSE(logs.contains(log::Level::info, "partial session=1000 msg=4"));
  EXPECT_TRUE(logs.contains(log::Level::info,
                            "Meeting user queue dropped superseded partial session=1000 msg=3 because final msg=4 arrived"));
  EXPECT_TRUE(logs.contains(log::Level::info, "Meeting user queue enqueued final session=1000 msg=4 queued_finals=1"));
}

// Reaching the interval exactly is enough for a partial. The second is due at 64000: 126 speech
// frames give 63680 and the 127th gives 64160. Taking the first in between shows that a later
// partial repeats the earlier audio instead of continuing after it.
TEST_F(SegmenterTest, TakenPartialsHoldTheSegmentFromItsStart) {
  frames(20, false);
  frames(60, true);  // 3200 + 28800 = 32000 exactly
  auto first = queue_->take();
  ASSERT_TRUE(first && !first->is_final);
  EXPECT_EQ(first->message_id, 1u);
  EXPECT_EQ(first->samples.size(), 32000u);
  frames(67, true);  // 64160
  auto second = queue_->take();
  ASSERT_TRUE(second && !second->is_final);
  EXPECT_EQ(second->message_id, 2u);
  EXPECT_EQ(second->samples.size(), 64160u);
}

// Without pre-roll a partial comes every 67 frames, 32160 samples. The 14th is sent at 450240, and
// a 15th would need 482240, beyond the limit, so the final is number 15. The ten frames after the
// cut open session 1001 and are closed by finish().
TEST_F(SegmenterTest, EndlessSpeechIsCutAtTheLengthLimit) {
  frames(1000, true);  // exactly 480000 samples
  EXPECT_FALSE(segmenter_.in_speech());
  frames(10, true);
  segmenter_.finish();
  auto t = drain_queue(*queue_);
  ASSERT_EQ(t.jobs.size(), 2u);
  EXPECT_TRUE(t.jobs[0].is_final);
  EXPECT_EQ(t.jobs[0].samples.size(), MAX_SEGMENT_SAMPLES);
  EXPECT_EQ(t.jobs[0].message_id, 15u);  // 14 partials, none at the limit itself
  EXPECT_EQ(t.jobs[1].samples.size(), 10 * 480u);  // no pre-roll after the cut
  EXPECT_EQ(t.jobs[1].speech_session_id, 1001u);
  EXPECT_EQ(t.jobs[1].message_id, 1u);
}

// Five frames are too short for a partial and no silence follows them, so the only job comes from
// finish().
TEST_F(SegmenterTest, EndOfStreamFinalComesBeforeTheStopMarker) {
  frames(5, true);
  segmenter_.finish();
  auto final_job = queue_->take();
  ASSERT_TRUE(final_job.has_value());
  EXPECT_TRUE(final_job->is_final);
  EXPECT_EQ(final_job->samples.size(), 5 * 480u);
  EXPECT_FALSE(queue_->take().has_value());
  using A = std::vector<std::pair<bool, std::uint64_t>>;
  EXPECT_EQ(activity(), (A{{true, 1000}, {false, 1000}}));
}

// Three silent frames of pre-roll and the second speech frame make the four expected; the failed
// one is missing from the count.
TEST_F(SegmenterTest, AFrameTheModelFailsOnIsDropped) {
  log::Capture logs;
  frames(3, false);
  fail_next_ = true;
  frames(1, true);  // fails: neither speech nor pre-roll
  EXPECT_FALSE(segmenter_.in_speech());
  frames(1, true);
  segmenter_.finish();
  auto job = queue_->take();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->samples.size(), 4 * 480u);
  EXPECT_TRUE(logs.contains(log::Level::error, "VAD compute error: bad frame"));
}

// Jobs come out as 6, marker, 9, 8: the order follows the kind of job and its arrival, not the
// session number. The partial of session 8 survives because no final is pushed after it.
TEST(SegmentQueueTest, FinalsGoFirstAndTheStopMarkerWaitsForThem) {
  SegmentQueue q;
  q.push(SegmentJob{{1}, "system", 7, 1, false});
  q.push(SegmentJob{{1, 2}, "system", 7, 2, false});  // replaces msg 1
  q.push(SegmentJob{{1}, "system", 6, 3, true});  // drops the partial
  q.push(std::nullopt);
  q.push(SegmentJob{{1}, "system", 9, 1, true});  // after the marker, behind it
  q.push(SegmentJob{{1}, "system", 8, 1, false});
  auto a = q.take();
  ASSERT_TRUE(a && a->is_final);
  EXPECT_EQ(a->speech_session_id, 6u);
  EXPECT_FALSE(q.take().has_value());
  auto b = q.take();
  ASSERT_TRUE(b && b->is_final);
  EXPECT_EQ(b->speech_session_id, 9u);
  auto c = q.take();  // the partial comes only once the finals are gone
  ASSERT_TRUE(c && !c->is_final);
  EXPECT_EQ(c->speech_session_id, 8u);
}

// The delay lets take() find the queue empty and block first. The job is a partial, so this also
// shows that filling the slot wakes a taker, not just a new final.
TEST(SegmentQueueTest, ATakerWaitsForAPush) {
  SegmentQueue q;
  std::thread pusher([&] {
    std::this_thread::sleep_for(50ms);
    q.push(SegmentJob{{1}, "user", 1, 1, false});
  });
  auto job = q.take();
  pusher.join();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->message_id, 1u);
}

const std::filesystem::path kModel = VELLACOR_RESOURCES_DIR "/models/silero_vad_v4.onnx";

// Frames are processed as fast as they arrive, while silence is timed by the steady clock, so the
// second of silence at the end does not close a segment by itself; the end of the stream does.
TEST(MeetingVadThread, RealModelSegmentsSpeechAtTheDeviceRate) {
  const auto dir = std::filesystem::temp_directory_path() / ("vellacor-seg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto wav = dir / "speech.wav";
  ASSERT_EQ(std::system(("espeak-ng -s 160 -w '" + wav.string() + "' 'We agreed to ship on Friday.'").c_str()), 0);
  auto src = audio_toolkit::host::testing::Source::from_wav(wav);
  // Removed before the check below, so a file that cannot be read leaves nothing behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(src.has_value()) << src.error();
  std::vector<float> audio(static_cast<std::size_t>(src->rate), 0.0f);  // a second of silence first
  for (double v : src->samples) audio.push_back(static_cast<float>(v));
  // The rate equals the number of samples in one second.
  audio.resize(audio.size() + src->rate, 0.0f);

  desktop::test_support::HeadlessApp app;
  auto queue = std::make_shared<SegmentQueue>();
  auto [tx, rx] = core::channel<SampleBuffer>(kSampleChannelCapacity);
  std::thread vad(meeting_vad_thread, std::move(rx), queue, app.app(), kModel, src->rate, std::string("system"));
  for (std::size_t i = 0; i < audio.size(); i += 1024)
    tx.send(SampleBuffer(audio.begin() + static_cast<std::ptrdiff_t>(i),
                         audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), i + 1024))));
  // Without this the join would never return, as the thread reads until the channel closes.
  tx = {};
  vad.join();

  std::size_t final_samples = 0;
  std::size_t finals = 0;
  // The thread has finished, so its marker is already queued and ends the loop.
  while (auto job = queue->take())
    if (job->is_final) {
      ++finals;
      final_samples += job->samples.size();
      EXPECT_EQ(job->source, "system");
    }
  const double speech_seconds = static_cast<double>(src->samples.size()) / src->rate;
  EXPECT_GE(finals, 1u);
  // The bounds leave room for the model's judgement. Speech plus 0.2 s of pre-roll and the
  // trailing second is 1.2 s over, still within the limit; taking in the leading second as well
  // would make it about 2 s over.
  EXPECT_GT(final_samples / 16000.0, 0.7 * speech_seconds);
  EXPECT_LT(final_samples / 16000.0, speech_seconds + 1.5);  // the leading second is left out
  // Each final has a start and an end event.
  EXPECT_TRUE(app.backend().wait_for_page_event("voice-activity", 1s, 2 * finals));
}

// One case fails on a model path that does not exist, the other on an input rate of 0, so both
// early returns are covered. The log text tells which of them was taken.
TEST(MeetingVadThread, AThreadThatCannotStartStillStopsTheWorker) {
  struct Case {
    std::filesystem::path model;
    std::uint32_t rate;
    std::string logged;
  };
  for (const auto& c : {Case{"/nonexistent/silero.onnx", 16000, "VAD thread: failed to create Vad: "},
                        Case{kModel, 0, "VAD thread: failed to create resampler: "}}) {
    log::Capture logs;
    desktop::test_support::HeadlessApp app;
    auto queue = std::make_shared<SegmentQueue>();
    auto [tx, rx] = core::channel<SampleBuffer>(kSampleChannelCapacity);
    // Audio keeps coming while the thread fails; it must not wait for its end.
    tx.send(SampleBuffer(1600, 0.1f));
    auto ended = std::async(std::launch::async, meeting_vad_thread, std::move(rx), queue, app.app(), c.model, c.rate,
                            std::string("user"));
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << c.logged;
    // Taken on another thread, so that a marker that never comes shows up as a timeout instead of
    // a hang.
    auto marker = std::async(std::launch::async, [&queue] { return queue->take(); });
    if (marker.wait_for(5s) != std::future_status::ready) {
      // Any job wakes the blocked take(); otherwise marker.get() below would wait forever.
      queue->push(SegmentJob{});
      ADD_FAILURE() << "no stop marker: " << c.logged;
    }
    EXPECT_FALSE(marker.get().has_value()) << c.logged;
    EXPECT_TRUE(logs.contains(log::Level::error, c.logged)) << c.logged;
  }
}

}  // namespace
}  // namespace vellacor::managers::meeting
