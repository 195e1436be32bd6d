// The meeting microphone thread on the WAV-backed test host: device and
// configuration choice, the mono mix of every sample type, the handshake and
// its failures, the bounded channel and the stop.
#include "managers/meeting/mic_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "audio_toolkit/audio/host/test_host.hpp"
#include "core/log.hpp"

namespace vellacor::managers::meeting {
namespace {

using namespace std::chrono_literals;
using audio_toolkit::host::InputBlock;
using audio_toolkit::host::SampleFormat;
using audio_toolkit::host::ScopedAudioHost;
using audio_toolkit::host::StreamConfig;
using audio_toolkit::host::SupportedInputConfig;
using namespace audio_toolkit::host::testing;

// The block only points into the by-value vector, which lives until the call returns; the mix is a
// buffer of its own.
template <typename T>
SampleBuffer mix_of(std::vector<T> samples, SampleFormat format, std::uint16_t channels) {
  return meeting_mic_mix(InputBlock{samples.data(), samples.size(), format}, channels);
}

TEST(MeetingMicMix, ConvertsEverySampleTypeAndMixesFrames) {
  struct Case {
    const char* name;
    SampleBuffer got;
    SampleBuffer want;
  };
  // The expected values follow from the scaling: U8 255 gives (255 - 128) / 128 = 0.9921875, and
  // I32 2147483647 has no exact float, so it rounds to 2147483648 and scales to 1. In the
  // short-frame case the first frame is (0.2 + 0.4) / 2 = 0.3 and the lone 0.6 is also halved to
  // 0.3.
  const Case cases[] = {
      {"U8", mix_of<std::uint8_t>({128, 0, 255}, SampleFormat::U8, 1), {0.0f, -1.0f, 0.9921875f}},
      {"I16", mix_of<std::int16_t>({-32768, 32767}, SampleFormat::I16, 1), {-1.0f, 0.999969482421875f}},
      {"I8", mix_of<std::int8_t>({-128, 64}, SampleFormat::I8, 1), {-1.0f, 0.5f}},
      {"I32 rounds up to exactly one", mix_of<std::int32_t>({2147483647, -1073741824}, SampleFormat::I32, 1),
       {1.0f, -0.5f}},
      {"stereo F32", mix_of<float>({0.5f, -0.5f, 1.0f, 0.0f}, SampleFormat::F32, 2), {0.0f, 0.5f}},
      {"short last frame still divided by the channel count", mix_of<float>({0.2f, 0.4f, 0.6f}, SampleFormat::F32, 2),
       {0.3f, 0.3f}},
      {"stereo I16", mix_of<std::int16_t>({-32768, 0, 16384, 16384}, SampleFormat::I16, 2), {-0.5f, 0.5f}},
      {"empty block", mix_of<float>({}, SampleFormat::F32, 2), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.got.size(), c.want.size());
    for (std::size_t i = 0; i < c.got.size(); ++i) EXPECT_FLOAT_EQ(c.got[i], c.want[i]) << i;
  }
}

// Members are built in declaration order, so host_ must stay above installed_, which is
// constructed from it.
class MeetingMicTest : public testing::Test {
 protected:
  std::shared_ptr<TestInputDevice> add(const std::string& name, std::vector<SupportedInputConfig> ranges,
                                       std::optional<StreamConfig> default_config = std::nullopt,
                                       SampleFormat native = SampleFormat::F32) {
    InputSpec s;
    s.name = name;
    // 4800 samples at 16000 Hz are 0.3 seconds, or 30 blocks of 160 frames. With manual pacing,
    // blocks come from the test's own pump calls, which makes the buffer counts predictable.
    s.source = Source::from_mono(std::vector<double>(4800, 0.25), 16000, native);
    s.ranges = std::move(ranges);
    s.default_config = default_config;
    s.pacing = Pacing::manual;
    s.block_frames = 160;
    return host_->add_input(std::move(s));
  }

  // The test's ends of the three channels plus the thread that holds the opposite ends.
  struct Running {
    core::Receiver<SampleBuffer> samples;
    core::Sender<StopSignal> stop;
    core::Receiver<StartResult> started;
    std::thread thread;
    // The stop sender has to go before the join: a capturing thread sleeps on that channel, and
    // joining first would hang. This also cleans up when a failed ASSERT leaves the test early.
    ~Running() {
      stop = {};
      if (thread.joinable()) thread.join();
    }
  };
  // Each far end is moved into the thread, so no sender copy stays behind here. The tests depend
  // on this, since a leftover sample sender would keep the channel from ever reporting closed.
  std::unique_ptr<Running> spawn(std::optional<std::string> device) {
    auto r = std::make_unique<Running>();
    auto [sample_tx, sample_rx] = core::channel<SampleBuffer>(kSampleChannelCapacity);
    auto [stop_tx, stop_rx] = core::channel<StopSignal>(1);
    auto [start_tx, start_rx] = core::reply_channel<StartResult>();
    r->samples = std::move(sample_rx);
    r->stop = std::move(stop_tx);
    r->started = std::move(start_rx);
    r->thread = std::thread(meeting_mic_io_thread, std::move(sample_tx), std::move(stop_rx), std::move(start_tx),
                            std::move(device));
    return r;
  }

  std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>();
  ScopedAudioHost installed_{host_};
  log::Capture logs_;
};

// Spans 16000 Hz, so a device offering it is opened as stereo I16 at that rate without its default
// configuration being consulted.
const SupportedInputConfig kWide{2, 8000, 48000, SampleFormat::I16};

TEST_F(MeetingMicTest, ChoosesTheDeviceByExactName) {
  struct Case {
    const char* name;
    std::optional<std::string> selected;
    const char* opened;
  };
  const Case cases[] = {
      {"unset opens the default", std::nullopt, "Built-in"},
      {"exact name", "USB Headset", "USB Headset"},
      {"unplugged device falls back silently", "Gone Mic", "Built-in"},
      {"letter case counts as no match", "usb headset", "Built-in"},
  };
  auto builtin = add("Built-in", {kWide});
  auto usb = add("USB Headset", {kWide});
  host_->set_default_input("Built-in");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters run on across the cases, so each case compares the increase rather than the
    // total.
    const auto builtin_before = builtin->streams_built(), usb_before = usb->streams_built();
    auto [tx, rx] = core::channel<SampleBuffer>(kSampleChannelCapacity);
    // Calls the opener directly, without the thread. The returned stream is destroyed at the end
    // of each iteration.
    auto opened = open_meeting_mic_stream(std::move(tx), c.selected);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const bool is_usb = std::string(c.opened) == "USB Headset";
    EXPECT_EQ(usb->streams_built() - usb_before, is_usb ? 1u : 0u);
    EXPECT_EQ(builtin->streams_built() - builtin_before, is_usb ? 0u : 1u);
  }
  // Listing failures also fall back to the default device.
  host_->fail_devices("bus error");
  auto [tx, rx] = core::channel<SampleBuffer>(kSampleChannelCapacity);
  EXPECT_TRUE(open_meeting_mic_stream(std::move(tx), "USB Headset").has_value());
  // Still 1 from the exact-name case above: the headset exists, but with the listing failing it
  // cannot be found by name.
  EXPECT_EQ(usb->streams_built(), 1u);
}

TEST_F(MeetingMicTest, ChoosesSixteenKilohertzOrTheDefaultConfiguration) {
  struct Case {
    const char* name;
    std::vector<SupportedInputConfig> ranges;
    std::optional<StreamConfig> default_config;
    StreamConfig built;
    std::uint32_t rate;
  };
  // In the first case the 44100 to 48000 range is skipped and kWide is taken, although the mono
  // range after it also reaches 16000. The last three cases show that the sample type changes
  // while rate and channel count stay as chosen.
  const Case cases[] = {
      {"a range spanning 16 kHz, first one wins",
       {{1, 44100, 48000, SampleFormat::F32}, kWide, {1, 8000, 16000, SampleFormat::F32}},
       StreamConfig{1, 48000, SampleFormat::F32},
       {2, 16000, SampleFormat::I16},
       16000},
      {"only 44.1 and 48 kHz: the default configuration",
       {{2, 44100, 44100, SampleFormat::F32}, {2, 48000, 48000, SampleFormat::F32}},
       StreamConfig{2, 48000, SampleFormat::F32},
       {2, 48000, SampleFormat::F32},
       48000},
      {"U16 is built as floats", {{1, 16000, 16000, SampleFormat::U16}}, std::nullopt, {1, 16000, SampleFormat::F32},
       16000},
      {"I24 is built as floats", {{1, 16000, 16000, SampleFormat::I24}}, std::nullopt, {1, 16000, SampleFormat::F32},
       16000},
      {"F64 default is built as floats",
       {{1, 48000, 48000, SampleFormat::F64}},
       StreamConfig{1, 48000, SampleFormat::F64},
       {1, 48000, SampleFormat::F32},
       48000},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name per case keeps the devices apart on the shared host and lets the log checks at
    // the end pick out single cases.
    const std::string name = "Mic " + std::to_string(n++);
    auto d = add(name, c.ranges, c.default_config);
    host_->set_default_input(name);
    auto r = spawn(std::nullopt);
    auto started = r->started.recv();
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(started->has_value()) << started->error();
    // The reported rate has to be that of the stream, because the buffers are not resampled and
    // the receiver has no other source for it.
    EXPECT_EQ(**started, c.rate);
    EXPECT_EQ(d->last_config(), c.built);
    d->pump(1);
    auto buffer = r->samples.recv();
    ASSERT_TRUE(buffer.has_value());
    ASSERT_EQ(buffer->size(), 160u);  // one mono float per frame
    EXPECT_NEAR(buffer->back(), 0.25f, 1e-2f);  // past the resampler's onset
  }
  EXPECT_TRUE(logs_.contains(log::Level::info, "Meeting: device \"Mic 0\", 16000Hz, 2 ch, I16"));
  EXPECT_TRUE(logs_.contains(log::Level::info, "Meeting: device \"Mic 1\", 48000Hz, 2 ch, F32"));
}

TEST_F(MeetingMicTest, EveryOpeningFailureIsOneHandshakeAndTheThreadEnds) {
  struct Case {
    const char* name;
    // Breaks one stage of an otherwise usable device, so each case fails at a known point of the
    // opening sequence.
    std::function<void(InputSpec&)> tweak;
    bool no_default;
    std::string message;
  };
  // A device is added in the first case too, but it is not made the default. In the
  // unreadable-list case the message names only the default configuration, since the list error is
  // dropped on the way.
  const Case cases[] = {
      {"no default input device", [](InputSpec&) {}, true, "No input device available"},
      {"default configuration unreadable",
       [](InputSpec& s) {
         s.ranges = {{1, 48000, 48000, SampleFormat::F32}};
         s.fail_default_config = "no config";
       },
       false, "Failed to get input config: no config"},
      {"supported list unreadable falls to the unreadable default",
       [](InputSpec& s) {
         s.fail_configs = "list broken";
         s.fail_default_config = "no config";
       },
       false, "Failed to get input config: no config"},
      {"stream cannot be built", [](InputSpec& s) { s.fail_build = "busy"; }, false,
       "Failed to build input stream: busy"},
      {"stream cannot start", [](InputSpec& s) { s.fail_play = "denied"; }, false,
       "Failed to start audio stream: denied"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "Broken " + std::to_string(n++);
    InputSpec s;
    s.name = name;
    s.source = Source::from_mono(std::vector<double>(1600, 0.1), 16000);
    s.pacing = Pacing::manual;
    c.tweak(s);
    auto d = host_->add_input(std::move(s));
    host_->set_default_input(c.no_default ? std::nullopt : std::optional<std::string>(name));

    auto r = spawn(std::nullopt);
    // The thread ends by itself, without the stop channel being closed.
    r->thread.join();
    // The result is read after the thread has ended: it was queued without waiting for a reader
    // and outlives its sender.
    auto started = r->started.recv();
    ASSERT_TRUE(started.has_value());
    ASSERT_FALSE(started->has_value());
    EXPECT_EQ(started->error(), c.message);
    // Returns at once instead of blocking, because the thread's reply sender is gone.
    EXPECT_FALSE(r->started.recv().has_value()) << "more than one handshake";
    SampleBuffer b;
    // try_recv tells closed from merely empty, so a sender still held somewhere would show up
    // here.
    EXPECT_EQ(r->samples.try_recv(b), core::RecvStatus::closed) << "the sample sender was kept";
    // Matters most for the start failure, where a stream had already been built and must be
    // released again.
    EXPECT_EQ(d->streams_open(), 0u);
    EXPECT_TRUE(logs_.contains(log::Level::error, "Meeting IO thread error: " + c.message));
  }
  // That line is logged only after a started stream has been stopped, and no case gets that far.
  EXPECT_FALSE(logs_.contains(log::Level::debug, "IO thread exiting"));
}

TEST_F(MeetingMicTest, TheChannelHoldsAtMostThirtyTwoBuffers) {
  InputSpec s;
  s.name = "Long";
  // 50 blocks of 160 samples, more than the channel can hold while nothing reads from it.
  s.source = Source::from_mono(std::vector<double>(160 * 50, 0.5), 16000);
  s.pacing = Pacing::manual;
  s.block_frames = 160;
  auto d = host_->add_input(std::move(s));
  host_->set_default_input("Long");
  auto r = spawn(std::nullopt);
  ASSERT_TRUE(r->started.recv().value().has_value());
  EXPECT_EQ(d->pump(50), 50u);  // never blocks on the full channel
  // The stream is still open during the count, so the loop ends on an empty channel, not a closed
  // one. The blocks kept are the earliest, as later ones were refused when the channel was full.
  std::size_t queued = 0;
  SampleBuffer b;
  while (r->samples.try_recv(b) == core::RecvStatus::ok) ++queued;
  EXPECT_EQ(queued, kSampleChannelCapacity);
}

TEST_F(MeetingMicTest, ClosingTheStopChannelReleasesTheStreamAndClosesTheSamples) {
  auto d = add("Mic", {{1, 16000, 16000, SampleFormat::F32}});
  host_->set_default_input("Mic");
  auto r = spawn(std::nullopt);
  ASSERT_TRUE(r->started.recv().value().has_value());
  d->pump(2);
  EXPECT_EQ(d->streams_open(), 1u);

  // The consumer runs on its own thread because its last recv blocks until the sample channel
  // closes. Buffers already queued are still delivered first, so both pumped blocks are counted.
  std::thread consumer([&] {
    std::size_t got = 0;
    while (r->samples.recv()) ++got;  // ends only when the channel closes
    EXPECT_EQ(got, 2u);
  });
  // Assigning an empty sender closes the stop channel without sending a signal; the thread's recv
  // returns either way.
  r->stop = {};
  // After this explicit join the destructor of Running finds the thread no longer joinable and
  // skips its own.
  r->thread.join();
  consumer.join();
  EXPECT_EQ(d->streams_open(), 0u);
  EXPECT_TRUE(logs_.contains(log::Level::debug, "IO thread exiting"));
}

TEST_F(MeetingMicTest, ALostDeviceIsLoggedAndTheThreadWaitsForStop) {
  auto d = add("Mic", {{1, 16000, 16000, SampleFormat::F32}});
  host_->set_default_input("Mic");
  auto r = spawn(std::nullopt);
  ASSERT_TRUE(r->started.recv().value().has_value());
  // The error callback only logs and has no link to the stop channel, so a lost device does not
  // end the thread.
  d->lose();
  EXPECT_TRUE(logs_.contains(log::Level::error, "Audio input stream error: "));
  // Gives the thread time to exit wrongly before its absence from the log is checked; without the
  // pause the check could pass too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(logs_.contains(log::Level::debug, "IO thread exiting"));
  r->stop = {};
  r->thread.join();
  EXPECT_TRUE(logs_.contains(log::Level::debug, "IO thread exiting"));
}

}  // namespace
}  // namespace vellacor::managers::meeting
