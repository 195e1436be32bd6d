#include "core/temp_dir.hpp"
#include "audio_toolkit/audio/recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <numbers>

#include "audio_toolkit/audio/host/test_host.hpp"
#include "core/log.hpp"

namespace vellacor::audio_toolkit {
namespace {

using host::SampleFormat;
using namespace host::testing;
using namespace std::chrono_literals;

constexpr std::size_t kFrame = 480;

// Sample i of a 16 kHz source carries a value that names it.
std::vector<double> ramp(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>((i % 1000) + 1) / 2048.0;
  return v;
}

std::vector<double> sine(std::size_t n, double freq, std::uint32_t rate, double amplitude = 0.5) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amplitude * std::sin(2 * std::numbers::pi * freq * i / rate);
  return v;
}

using TempDir = vellacor::core::TempDir;

// A recorder on a test host whose only input device is given by the test.
class RecorderTest : public ::testing::Test {
 protected:
  std::shared_ptr<TestInputDevice> add(InputSpec spec) {
    auto d = host_->add_input(std::move(spec));
    host_->set_default_input(d->spec().name);
    return d;
  }
  std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>();
  host::ScopedAudioHost installed_{host_};
  MicRecorder recorder_;
};

InputSpec manual(std::string name, Source source, std::size_t block_frames) {
  InputSpec s;
  s.name = std::move(name);
  s.source = std::move(source);
  s.pacing = Pacing::manual;
  s.block_frames = block_frames;
  return s;
}

TEST_F(RecorderTest, SixteenKilohertzStopMidFramePadsWithZeros) {
  auto source = ramp(16000);
  // One block of 680 samples: a whole frame and 200 samples of the next.
  auto dev = add(manual("Mic", Source::from_mono(source, 16000, SampleFormat::F32), 680));
  ASSERT_TRUE(recorder_.open(nullptr).has_value());
  ASSERT_TRUE(recorder_.start().has_value());
  ASSERT_EQ(dev->pump(1), 1u);
  auto got = recorder_.stop();
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 2 * kFrame);
  for (std::size_t i = 0; i < 680; ++i) ASSERT_EQ((*got)[i], static_cast<float>(source[i])) << i;
  for (std::size_t i = 680; i < 2 * kFrame; ++i) ASSERT_EQ((*got)[i], 0.0f) << i;
}

TEST_F(RecorderTest, StopWithoutStartHoldsOnlyTheFlushedRest) {
  auto source = ramp(16000);
  auto dev = add(manual("Mic", Source::from_mono(source, 16000, SampleFormat::I16), 160));
  ASSERT_TRUE(recorder_.open(nullptr).has_value());
  dev->pump(4);  // 640 samples: one frame passes unrecorded, 160 stay pending
  auto got = recorder_.stop();
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), kFrame);
  for (std::size_t i = 0; i < 160; ++i)
    ASSERT_NEAR((*got)[i], static_cast<float>(source[480 + i]), 1.0 / 32768) << i;
  for (std::size_t i = 160; i < kFrame; ++i) ASSERT_EQ((*got)[i], 0.0f);
  // Nothing pending any more: a second stop is empty.
  auto again = recorder_.stop();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

TEST_F(RecorderTest, PendingAudioAtStartBelongsToTheRecording) {
  auto source = ramp(16000);
  auto dev = add(manual("Mic", Source::from_mono(source, 16000, SampleFormat::F32), 160));
  ASSERT_TRUE(recorder_.open(nullptr).has_value());
  dev->pump(1);  // 160 samples pending before the start
  ASSERT_TRUE(recorder_.start().has_value());
  dev->pump(2);  // the frame completes after the start: recorded whole
  auto got = recorder_.stop();
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), kFrame);
  for (std::size_t i = 0; i < kFrame; ++i) ASSERT_EQ((*got)[i], static_cast<float>(source[i])) << i;
}

TEST_F(RecorderTest, ASecondStartStartsOver) {
  auto source = ramp(16000);
  auto dev = add(manual("Mic", Source::from_mono(source, 16000, SampleFormat::F32), 480));
  ASSERT_TRUE(recorder_.open(nullptr).has_value());
  ASSERT_TRUE(recorder_.start().has_value());
  dev->pump(2);
  ASSERT_TRUE(recorder_.start().has_value());
  dev->pump(1);
  auto got = recorder_.stop();
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), kFrame);
  EXPECT_EQ((*got)[0], static_cast<float>(source[960]));
}

// The same 440 Hz tone at three device rates, stereo I16, from WAV files:
// every recording ends on a whole frame, holds the tone at its level, and
// ends in zeros after the resampled audio.
TEST_F(RecorderTest, WavDevicesAtThreeRatesStopMidFrame) {
  TempDir dir;
  for (std::uint32_t rate : {16000u, 44100u, 48000u}) {
    SCOPED_TRACE(rate);
    const std::size_t frames = rate / 2 + 123;  // half a second and a bit
    std::vector<double> stereo;
    for (double v : sine(frames, 440.0, rate)) {
      stereo.push_back(v);
      stereo.push_back(v);
    }
    auto path = dir.path() / ("tone_" + std::to_string(rate) + ".wav");
    ASSERT_TRUE(write_wav(path, stereo, 2, rate, SampleFormat::I16).has_value());
    auto src = Source::from_wav(path);
    ASSERT_TRUE(src.has_value()) << src.error();
    auto name = "Tone " + std::to_string(rate);
    auto dev = host_->add_input(manual(name, *src, 441));
    MicRecorder recorder;
    ASSERT_TRUE(recorder.open(dev).has_value());
    ASSERT_TRUE(recorder.start().has_value());
    while (dev->pump(1) > 0) {
    }
    ASSERT_EQ(dev->delivered_frames(), frames);
    auto got = recorder.stop();
    ASSERT_TRUE(got.has_value()) << got.error();
    recorder.close();

    const double expected = static_cast<double>(frames) * 16000 / rate;
    ASSERT_EQ(got->size() % kFrame, 0u);
    ASSERT_GE(static_cast<double>(got->size()), expected);
    ASSERT_LT(static_cast<double>(got->size()), expected + kFrame);
    // The padding after the resampled audio is exact zeros.
    for (std::size_t i = static_cast<std::size_t>(std::ceil(expected)) + 1; i < got->size(); ++i)
      ASSERT_EQ((*got)[i], 0.0f) << i;
    // The tone keeps its level (RMS of a 0.5 sine) away from the edges.
    double sum = 0;
    const std::size_t from = 1600, to = static_cast<std::size_t>(expected) - 1600;
    for (std::size_t i = from; i < to; ++i) sum += (*got)[i] * (*got)[i];
    EXPECT_NEAR(std::sqrt(sum / (to - from)), 0.5 / std::sqrt(2.0), 0.01);
  }
}

// A start that follows a stop closely reaches the worker while the stop is
// still taking the queued samples: it is handled right after the stop, so the
// block behind it opens the new recording instead of waiting for the poll.
TEST_F(RecorderTest, AStartQueuedBehindAStopGetsTheNextBlock) {
  auto source = ramp(16000);
  const std::vector<float> first(source.begin(), source.begin() + kFrame);
  const std::vector<float> next(source.begin() + kFrame, source.begin() + 2 * kFrame);
  struct Recordings {
    std::vector<float> stopped, started;
  };
  // The sink holds the worker on the first frame until the test lets go, so
  // that the stop and the start both wait behind it. The stop's thread must
  // queue its command before the start does; an attempt where it did not is
  // recognised by its stopped recording and tried again with a longer wait.
  auto attempt = [&](std::chrono::milliseconds head_start) -> std::optional<Recordings> {
    auto dev = host_->add_input(manual("Mic", Source::from_mono(source, 16000, SampleFormat::F32), kFrame));
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false, released = false;
    auto release = [&] {
      std::lock_guard lock(mutex);
      released = true;
      cv.notify_all();
    };
    MicRecorder recorder;
    recorder.with_frame_sink([&](std::vector<float> frame) {
      if (frame.empty() || frame[0] != first[0]) return;
      std::unique_lock lock(mutex);
      held = true;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return released; });
    });
    if (!recorder.open(dev).has_value() || !recorder.start().has_value()) {
      ADD_FAILURE() << "the recorder did not start";
      return std::nullopt;
    }
    dev->pump(1);
    {
      std::unique_lock lock(mutex);
      if (!cv.wait_for(lock, 10s, [&] { return held; })) {
        ADD_FAILURE() << "the first frame never reached the sink";
        return std::nullopt;
      }
    }
    std::optional<std::expected<std::vector<float>, std::string>> stopped;
    auto stopping = std::async(std::launch::async, [&] { stopped = recorder.stop(); });
    std::this_thread::sleep_for(head_start);
    EXPECT_TRUE(recorder.start().has_value());
    dev->pump(1);
    release();
    if (stopping.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the stop was not answered";
      return std::nullopt;
    }
    auto started = recorder.stop();
    recorder.close();
    host_->remove("Mic");
    if (!stopped || !*stopped || !started) {
      ADD_FAILURE() << "a stop failed";
      return std::nullopt;
    }
    return Recordings{std::move(**stopped), std::move(*started)};
  };
  auto begins_with_first = [&](const std::vector<float>& v) {
    return v.size() >= first.size() && std::equal(first.begin(), first.end(), v.begin());
  };
  std::optional<Recordings> got;
  for (auto head_start = 20ms; head_start <= 640ms; head_start *= 2) {
    got = attempt(head_start);
    // A start handled first would have cleared the first frame.
    if (!got || begins_with_first(got->stopped)) break;
  }
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(begins_with_first(got->stopped)) << "the stop never came before the start";
  EXPECT_EQ(got->stopped, first) << "the stopped recording took audio from after the start";
  EXPECT_EQ(got->started, next) << "the block after the start is missing from the new recording";
}

TEST_F(RecorderTest, DeviceLossThenStopIsAnsweredWithWhatArrived) {
  log::Capture logs;
  InputSpec s;
  s.name = "USB Mic";
  s.source = Source::from_mono(ramp(16000), 16000, SampleFormat::F32);
  s.pacing = Pacing::manual;
  s.block_frames = 320;
  s.lose_after_blocks = 3;
  auto dev = add(std::move(s));
  ASSERT_TRUE(recorder_.open(nullptr).has_value());
  ASSERT_TRUE(recorder_.start().has_value());
  dev->pump(5);
  ASSERT_EQ(dev->delivered_blocks(), 3u);
  // The device is gone and delivers nothing more; the stop must still come back.
  std::optional<std::expected<std::vector<float>, std::string>> answer;
  auto stopped = std::async(std::launch::async, [&] { answer = recorder_.stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "stop was not answered";
  ASSERT_TRUE(answer.has_value());
  auto& got = *answer;
  ASSERT_TRUE(got.has_value()) << got.error();
  // The three blocks that arrived: exactly two frames.
  EXPECT_EQ(got->size(), 2 * kFrame);
  EXPECT_TRUE(logs.contains(log::Level::error, "Stream error: device disconnected"));
  recorder_.close();
  EXPECT_EQ(dev->streams_open(), 0u);
}

TEST_F(RecorderTest, OpenFailuresLeaveTheRecorderClosedTable) {
  struct Case {
    const char* name;
    std::optional<std::string> fail_build;
    bool no_default;
    std::string error;
  };
  std::vector<Case> cases = {
      {"stream cannot be built", "device busy", false, "Failed to build input stream: device busy"},
      {"refused microphone", "Access denied", false, std::string(kMicrophoneDeniedMessage)},
      {"refused microphone, other wording", "PERMISSION DENIED by policy", false, std::string(kMicrophoneDeniedMessage)},
      {"no device at all", std::nullopt, true, "No input device found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    auto host = std::make_shared<TestHost>();
    host::ScopedAudioHost installed(host);
    InputSpec s = manual("Mic", Source::from_mono(ramp(480), 16000), 160);
    s.fail_build = c.fail_build;
    host->add_input(s);
    if (!c.no_default) host->set_default_input("Mic");
    MicRecorder r;
    auto opened = r.open(nullptr);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.error);
    EXPECT_FALSE(r.is_open());
    if (c.fail_build) {
      EXPECT_TRUE(logs.contains(log::Level::error, c.error));
    }
    // A closed recorder accepts a start and cannot stop.
    EXPECT_TRUE(r.start().has_value());
    EXPECT_FALSE(r.stop().has_value());
  }
}

TEST_F(RecorderTest, CloseThenReopenKeepsTheChainAndCallbacks) {
  auto dev = add(manual("Mic", Source::from_mono(std::vector<double>(16000, 0.5), 16000), 512));
  std::vector<std::vector<float>> sunk;
  std::size_t level_results = 0;
  recorder_.with_frame_sink([&](std::vector<float> f) { sunk.push_back(std::move(f)); })
      .with_level_callback([&](std::span<const float> levels) {
        EXPECT_EQ(levels.size(), 16u);
        ++level_results;
      });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    sunk.clear();
    level_results = 0;
    ASSERT_TRUE(recorder_.open(nullptr).has_value());
    ASSERT_TRUE(recorder_.is_open());
    ASSERT_TRUE(recorder_.start().has_value());
    dev->pump(3);  // 1536 samples: three meter results, three frames and 96 pending
    auto got = recorder_.stop();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 4 * kFrame);
    EXPECT_EQ(level_results, 3u);
    std::vector<float> joined;
    for (auto& f : sunk) joined.insert(joined.end(), f.begin(), f.end());
    EXPECT_EQ(joined, *got);  // the sink saw exactly what was kept
    recorder_.close();
    EXPECT_FALSE(recorder_.is_open());
    EXPECT_EQ(dev->streams_open(), 0u);
  }
}

TEST_F(RecorderTest, LevelsAreMeteredOnlyWhileARecordingRuns) {
  auto dev = add(manual("Mic", Source::from_mono(std::vector<double>(16000, 0.5), 16000), 512));
  std::atomic<std::size_t> level_results{0};
  recorder_.with_level_callback([&](std::span<const float>) { ++level_results; });
  ASSERT_TRUE(recorder_.open(nullptr).has_value());
  // Blocks ahead of a command's doorbell are handled before it, so each
  // phase below is complete once the next command is answered.
  dev->pump(3);
  ASSERT_TRUE(recorder_.start().has_value());
  dev->pump(3);
  ASSERT_TRUE(recorder_.stop().has_value());
  EXPECT_EQ(level_results.load(), 3u) << "only the blocks of the recording";
  dev->pump(3);
  ASSERT_TRUE(recorder_.start().has_value());
  ASSERT_TRUE(recorder_.stop().has_value());
  EXPECT_EQ(level_results.load(), 3u) << "nothing between recordings";
  recorder_.close();
}

// A detector whose answers are scripted: 'S' keeps the frame, '.' keeps
// nothing, 'E' fails, 'P' hands back a two-frame pre-roll (the previous
// frame and this one).
class ScriptedDetector final : public vad::SpeechDetector {
 public:
  explicit ScriptedDetector(std::string script) : script_(std::move(script)) {}
  vad::FeedResult feed_frame(std::span<const float> frame) override {
    char d = script_.at(next_++);
    std::vector<float> prev = last_;
    last_.assign(frame.begin(), frame.end());
    if (d == 'E') return std::unexpected(std::string("model failed"));
    if (d == '.') return std::nullopt;
    if (d == 'P') {
      out_ = prev;
      out_.insert(out_.end(), frame.begin(), frame.end());
      return std::span<const float>(out_);
    }
    return frame;
  }
  std::expected<bool, std::string> frame_is_speech(std::span<const float>) override { return false; }
  void clear_state() override { ++clears; }
  int clears = 0;

 private:
  std::string script_;
  std::size_t next_ = 0;
  std::vector<float> last_, out_;
};

TEST(HandleFrame, KeepsWhatTheChainSaysTable) {
  struct Case {
    const char* name;
    std::string script;
    bool recording;
    std::vector<int> kept_frames;  // ids of the frames in the buffer, in order
    std::size_t sink_calls;
  };
  std::vector<Case> cases = {
      {"not recording: nothing happens", "SSS", false, {}, 0},
      {"speech frames are kept and sunk", "SS", true, {0, 1}, 2},
      {"dropped frames are not sunk", ".S.", true, {1}, 1},
      {"a failed frame is kept whole", ".E.", true, {1}, 1},
      {"a pre-roll comes as one piece", ".P", true, {0, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DetectorChain chain;
    chain.detector = std::make_unique<ScriptedDetector>(c.script);
    std::vector<float> buffer;
    std::size_t calls = 0;
    std::vector<float> sunk;
    FrameSink sink = [&](std::vector<float> f) {
      ++calls;
      sunk.insert(sunk.end(), f.begin(), f.end());
    };
    for (std::size_t i = 0; i < c.script.size(); ++i) {
      std::vector<float> frame(kFrame, static_cast<float>(i));
      MicRecorder::handle_frame(frame, c.recording, &chain, buffer, sink);
    }
    std::vector<float> want;
    for (int id : c.kept_frames) want.insert(want.end(), kFrame, static_cast<float>(id));
    EXPECT_EQ(buffer, want);
    EXPECT_EQ(sunk, want);
    EXPECT_EQ(calls, c.sink_calls);
  }
}

TEST(HandleFrame, WithoutAChainEveryFrameIsKept) {
  std::vector<float> buffer;
  std::vector<float> frame(kFrame, 0.5f);
  MicRecorder::handle_frame(frame, true, nullptr, buffer, FrameSink{});
  MicRecorder::handle_frame(frame, false, nullptr, buffer, FrameSink{});
  EXPECT_EQ(buffer.size(), kFrame);
}

TEST_F(RecorderTest, StartResetsTheChainOnTheWorker) {
  auto dev = add(manual("Mic", Source::from_mono(ramp(16000), 16000), 480));
  auto detector = std::make_unique<ScriptedDetector>(std::string(40, 'S'));
  auto* raw = detector.get();
  recorder_.with_vad(std::move(detector));
  ASSERT_TRUE(recorder_.open(nullptr).has_value());
  ASSERT_TRUE(recorder_.start().has_value());
  dev->pump(2);
  ASSERT_TRUE(recorder_.start().has_value());
  auto got = recorder_.stop();  // commands are handled in order: both starts came first
  ASSERT_TRUE(got.has_value());
  recorder_.close();
  EXPECT_EQ(raw->clears, 2);
}

}  // namespace
}  // namespace vellacor::audio_toolkit
