/*
 * Tests the capture path from choosing a range, through sample conversion and mono mixing, to a
 * stream opened on a simulated device. The pure functions are checked with tables of inputs and
 * exact results. The stream tests describe a device with spec_with, open it with build, deliver
 * blocks by calling pump and read them from the receiving end of the channel. Tests that look at
 * log lines start a log capture before the action that writes them. The last test covers the
 * recognition of permission errors, which MicRecorder::open uses to replace the error text.
 */
#include "audio_toolkit/audio/input_stream.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "audio_toolkit/audio/host/test_host.hpp"
#include "audio_toolkit/audio/recorder.hpp"
#include "core/log.hpp"

namespace vellacor::audio_toolkit {
namespace {

using host::SampleFormat;
using host::StreamConfig;
using host::SupportedInputConfig;
using namespace host::testing;
using namespace std::chrono_literals;

TEST(PreferredRange, RankAndOrderTable) {
  using R = SupportedInputConfig;
  struct Case {
    const char* name;
    std::vector<R> ranges;
    std::optional<R> want;
  };
  const R i16{2, 8000, 48000, SampleFormat::I16};
  const R f32{2, 8000, 48000, SampleFormat::F32};
  // Lowest and highest rate are both 16000, the narrowest range that can still qualify. Its
  // channel count also tells it apart from f32 when both have the same rank.
  const R f32_mono{1, 16000, 16000, SampleFormat::F32};
  const R i32{1, 8000, 96000, SampleFormat::I32};
  // Ranks the same as U8, so it can win by position although is_accepted_format refuses it later.
  // Ranking does not look at whether a format is accepted.
  const R i24{2, 8000, 48000, SampleFormat::I24};
  const R u8{1, 8000, 48000, SampleFormat::U8};
  const R hi_only{2, 44100, 48000, SampleFormat::F32};
  // Ends one below 16000, to catch an off-by-one in the upper bound.
  const R lo_only{2, 8000, 15999, SampleFormat::F32};
  std::vector<Case> cases = {
      {"F32 beats an earlier I16", {i16, f32}, f32},
      {"of two F32 ranges the first wins", {f32, f32_mono}, f32},
      {"I16 beats an earlier I32", {i32, i16}, i16},
      {"I32 beats an earlier U8", {u8, i32}, i32},
      {"equal rank: the first listed (I24) wins over U8", {i24, u8}, i24},
      {"a range that only touches 16000 counts", {f32_mono}, f32_mono},
      {"ranges without 16000 are not considered", {hi_only, lo_only, i16}, i16},
      {"no range contains 16000", {hi_only, lo_only}, std::nullopt},
      {"no ranges at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole optionals, so a row that wants nullopt fails if any range is returned, and
    // the others check channels and rates as well as the format.
    EXPECT_EQ(pick_preferred_range(c.ranges), c.want);
  }
}

TEST(SampleConversion, ValuesAndMonoMixTable) {
  std::vector<float> mono;
  // Takes the sample type from the vector passed in. The calls share one output vector, so each
  // also shows that the samples of the call before it were cleared.
  auto mix = [&](auto block, std::uint16_t channels) {
    using T = typename decltype(block)::value_type;
    mix_to_mono<T>(std::span<const T>(block), channels, mono);
    return mono;
  };
  using V = std::vector<float>;
  EXPECT_EQ(mix(std::vector<std::int16_t>{-32768, 0, 16384}, 1), (V{-1.0f, 0.0f, 0.5f}));
  // Unsigned samples have their zero at 128: 0 gives (0 - 128) / 128 = -1, and 255 gives 127 / 128
  // = 0.9921875, so the top value stays just below 1.
  EXPECT_EQ(mix(std::vector<std::uint8_t>{0, 128, 255}, 1), (V{-1.0f, 0.0f, 0.9921875f}));
  EXPECT_EQ(mix(std::vector<std::int8_t>{-128, 127}, 1), (V{-1.0f, 0.9921875f}));
  // 2147483647 has no f32 of its own: its nearest is 2^31, so it reads as 1.0.
  EXPECT_EQ(mix(std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::max(),
                                          std::numeric_limits<std::int32_t>::min(), 0},
                1),
            (V{1.0f, -1.0f, 0.0f}));
  EXPECT_EQ(mix(std::vector<float>{0.25f, -0.75f}, 1), (V{0.25f, -0.75f}));
  // The first pair cancels to 0. The second is 32767 / 32768 added to itself and halved, which f32
  // holds exactly, so exact equality is fair here.
  EXPECT_EQ(mix(std::vector<std::int16_t>{1000, -1000, 32767, 32767}, 2), (V{0.0f, 0.999969482421875f}));
  // An incomplete group at the end is ignored.
  EXPECT_EQ(mix(std::vector<std::int16_t>{16384, 16384, -16384, -16384, 32767}, 2), (V{0.5f, -0.5f}));
  // Seven samples in three channels make two groups, and the final 1.0 is dropped. The expected
  // value repeats the float additions in the same order, because a rounded decimal might differ in
  // the last bit.
  EXPECT_EQ(mix(std::vector<float>{0.3f, 0.3f, 0.3f, 0.9f, 0.0f, 0.0f, 1.0f}, 3),
            (V{(0.3f + 0.3f + 0.3f) / 3.0f, 0.9f / 3.0f}));
  EXPECT_EQ(mix(std::vector<std::uint8_t>{}, 2), V{});
  // One sample in four channels gives 1 / 4 = 0 complete groups, so the result is empty rather
  // than a partial average.
  EXPECT_EQ(mix(std::vector<std::uint8_t>{7}, 4), V{});
}

TEST(SampleConversion, AcceptedFormats) {
  for (auto f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32, SampleFormat::I8, SampleFormat::U8})
    EXPECT_TRUE(is_accepted_format(f)) << host::format_name(f);
  for (auto f : {SampleFormat::I24, SampleFormat::I64, SampleFormat::U16, SampleFormat::U32, SampleFormat::U64,
                 SampleFormat::F64})
    EXPECT_FALSE(is_accepted_format(f)) << host::format_name(f);
}

// A device with a ramp source, opened through build_input_stream.
struct Built {
  std::shared_ptr<TestInputDevice> device;
  std::expected<BuiltInputStream, std::string> stream;
  core::Receiver<SampleBlock> blocks;
};

// A failed open is returned in `stream` instead of ending the test, so the failure rows can read
// its text. The device is kept alongside so that a test can pump it or ask for its last
// configuration.
Built build(InputSpec spec, std::shared_ptr<SpareBuffers> spares = {}) {
  auto device = std::make_shared<TestInputDevice>(std::move(spec));
  auto [tx, rx] = core::channel<SampleBlock>();
  auto stream = MicRecorder::build_input_stream(*device, std::move(tx), std::move(spares));
  return Built{device, std::move(stream), std::move(rx)};
}

// Manual pacing leaves delivery to pump, which makes the number of blocks predictable. Tests that
// check sample values replace the constant source with their own before calling build.
InputSpec spec_with(std::vector<SupportedInputConfig> ranges, std::optional<StreamConfig> def = std::nullopt) {
  InputSpec s;
  s.name = "Desk Mic";
  s.source = Source::from_mono(std::vector<double>(4800, 0.25), 48000, SampleFormat::I16);
  s.ranges = std::move(ranges);
  s.default_config = def;
  s.pacing = Pacing::manual;
  s.block_frames = 160;
  return s;
}

TEST(BuildInputStream, ChoosesTheConfigurationAndReportsFailuresTable) {
  struct Case {
    const char* name;
    InputSpec spec;
    std::optional<StreamConfig> opened;  // nullopt: expect `error`
    std::string error;
  };
  // The pointer to member selects which step fails, so one helper serves all four failure points.
  // It changes its own copy of the spec and returns it.
  auto failing = [](InputSpec s, auto member, std::string text) {
    s.*member = std::move(text);
    return s;
  };
  const SupportedInputConfig i16{2, 8000, 48000, SampleFormat::I16};
  const SupportedInputConfig f32{2, 8000, 48000, SampleFormat::F32};
  const SupportedInputConfig hi{2, 44100, 48000, SampleFormat::F32};
  const SupportedInputConfig i24{2, 8000, 48000, SampleFormat::I24};
  const SupportedInputConfig u8{1, 8000, 48000, SampleFormat::U8};
  const SupportedInputConfig i32_mono{1, 8000, 96000, SampleFormat::I32};
  // Its rate differs from 16000, so the opened configuration shows whether the default or a listed
  // range was used.
  const StreamConfig def48{2, 48000, SampleFormat::I16};
  std::vector<Case> cases = {
      {"16 kHz in the best range", spec_with({i16, f32}), StreamConfig{2, 16000, SampleFormat::F32}, ""},
      // A sound server lists 32-bit before 16-bit integers; 16-bit is taken.
      {"16-bit over 32-bit", spec_with({i32_mono, i16}), StreamConfig{2, 16000, SampleFormat::I16}, ""},
      {"no 16 kHz: the default configuration", spec_with({hi}, def48), def48, ""},
      // The default configuration would fail: it must not even be asked.
      {"I24 kept: unsupported, default not tried",
       failing(spec_with({i24, u8}, def48), &InputSpec::fail_default_config, "must not be asked"), std::nullopt,
       "Unsupported sample format: I24"},
      {"ranges unreadable", failing(spec_with({f32}), &InputSpec::fail_configs, "no ranges"), std::nullopt,
       "Failed to fetch preferred config: no ranges"},
      {"no 16 kHz and no default", failing(spec_with({hi}, def48), &InputSpec::fail_default_config, "no default"),
       std::nullopt, "Failed to fetch preferred config: no default"},
      {"an unsupported default", spec_with({hi}, StreamConfig{1, 48000, SampleFormat::F64}), std::nullopt,
       "Unsupported sample format: F64"},
      {"build fails", failing(spec_with({f32}), &InputSpec::fail_build, "busy"), std::nullopt,
       "Failed to build input stream: busy"},
      {"start fails", failing(spec_with({f32}), &InputSpec::fail_play, "suspended"), std::nullopt,
       "Failed to start microphone stream: suspended"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = build(c.spec);
    if (c.opened) {
      ASSERT_TRUE(b.stream.has_value()) << b.stream.error();
      EXPECT_EQ(b.stream->sample_rate, c.opened->sample_rate);
      // Checks what the device was really opened with. The returned sample rate alone would not
      // reveal a wrong channel count or format.
      EXPECT_EQ(b.device->last_config(), c.opened);
    } else {
      ASSERT_FALSE(b.stream.has_value());
      EXPECT_EQ(b.stream.error(), c.error);
    }
  }
}

TEST(BuildInputStream, LogsTheDeviceAndSendsMonoBlocks) {
  // Has to exist before build, because the device line is logged while the stream is being opened.
  log::Capture logs;
  InputSpec s = spec_with({{2, 8000, 48000, SampleFormat::I16}});
  // Left channel 0.5, right -0.25: the mono mix is 0.125.
  std::vector<double> stereo;
  // 480 stereo frames make three blocks of 160, enough for the two pumped below.
  for (int i = 0; i < 480; ++i) {
    stereo.push_back(0.5);
    stereo.push_back(-0.25);
  }
  s.source = Source{stereo, 2, 16000, SampleFormat::I16};
  auto b = build(s);
  ASSERT_TRUE(b.stream.has_value()) << b.stream.error();
  EXPECT_TRUE(logs.contains(log::Level::info, "Using device: Desk Mic\nSample rate: 16000\nChannels: 2\nFormat: I16"));
  ASSERT_EQ(b.device->pump(2), 2u);
  for (int i = 0; i < 2; ++i) {
    auto block = b.blocks.recv();
    ASSERT_TRUE(block.has_value());
    // A set wake marks the empty blocks with which the recorder announces a command; blocks that
    // carry audio must leave it false.
    ASSERT_FALSE(block->wake);
    ASSERT_EQ(block->samples.size(), 160u);
    // Exact comparison works because 0.5, -0.25 and their mean (0.5 - 0.25) / 2 = 0.125 have exact
    // binary values.
    for (float v : block->samples) ASSERT_EQ(v, 0.125f);
  }
}

TEST(BuildInputStream, FillsTheBuffersHandedBackBeforeAllocatingNewOnes) {
  InputSpec s = spec_with({{1, 8000, 48000, SampleFormat::F32}});
  std::vector<double> ramp;
  // A rising ramp gives each sample its own value, so stale or shifted data in a reused buffer
  // would show up.
  for (int i = 0; i < 480; ++i) ramp.push_back(i / 512.0);
  s.source = Source::from_mono(ramp, 16000, SampleFormat::F32);
  auto spares = std::make_shared<SpareBuffers>();
  auto b = build(s, spares);
  ASSERT_TRUE(b.stream.has_value()) << b.stream.error();
  ASSERT_EQ(b.device->pump(1), 1u);
  auto first = b.blocks.recv();
  ASSERT_TRUE(first.has_value());
  // Moving a vector keeps its storage, so this address identifies the buffer on its way through
  // the pool and back.
  const float* reused = first->samples.data();
  spares->give(std::move(first->samples));
  // Both blocks are delivered before either is received, so the pool has one buffer to offer for
  // two blocks and the second of them must allocate.
  ASSERT_EQ(b.device->pump(2), 2u);
  auto second = b.blocks.recv();
  auto third = b.blocks.recv();
  ASSERT_TRUE(second.has_value() && third.has_value());
  EXPECT_EQ(second->samples.data(), reused) << "the spare buffer was filled again";
  EXPECT_NE(third->samples.data(), reused) << "no spare left: a buffer of its own";
  // A reused buffer holds only the new block.
  ASSERT_EQ(second->samples.size(), 160u);
  ASSERT_EQ(third->samples.size(), 160u);
  for (std::size_t i = 0; i < 160; ++i) {
    // The first block used samples 0 to 159, so this one starts at 160 / 512 = 0.3125 and the next
    // at 320 / 512 = 0.625.
    ASSERT_FLOAT_EQ(second->samples[i], static_cast<float>((160 + i) / 512.0));
    ASSERT_FLOAT_EQ(third->samples[i], static_cast<float>((320 + i) / 512.0));
  }
}

TEST(BuildInputStream, BlocksAfterTheReceiverIsGoneAreDroppedAndLogged) {
  log::Capture logs;
  auto b = build(spec_with({{1, 8000, 48000, SampleFormat::F32}}));
  ASSERT_TRUE(b.stream.has_value()) << b.stream.error();
  // With the receiver closed each send fails, yet the device still counts three delivered blocks:
  // the callback logs the failure and returns normally.
  b.blocks.close();
  EXPECT_EQ(b.device->pump(3), 3u);
  EXPECT_EQ(logs.count(log::Level::error, "Failed to send samples"), 3u);
}

TEST(BuildInputStream, StreamErrorsAreOnlyLogged) {
  log::Capture logs;
  auto b = build(spec_with({{1, 8000, 48000, SampleFormat::F32}}));
  ASSERT_TRUE(b.stream.has_value()) << b.stream.error();
  // The error callback does nothing but log, so the test looks for the log line; the stream object
  // itself is still held by `b`.
  b.device->lose();
  EXPECT_TRUE(logs.contains(log::Level::error, "Stream error: device disconnected"));
  EXPECT_EQ(b.device->pump(1), 0u);  // a lost device delivers nothing more
}

// The text is lowercased and searched for known phrases anywhere in it, so a prefix added by
// build_input_stream does not get in the way.
TEST(PermissionDenied, RecognisesRefusalsInAnyCase) {
  EXPECT_TRUE(is_permission_denied_error("Failed to build input stream: PERMISSION DENIED"));
  EXPECT_TRUE(is_permission_denied_error("Failed to build input stream: Access denied"));
  EXPECT_TRUE(is_permission_denied_error("Access is denied."));
  EXPECT_TRUE(is_permission_denied_error("error 0x80070005"));
  // Has the same prefix as the refusals above, which shows that the prefix alone does not count as
  // a match.
  EXPECT_FALSE(is_permission_denied_error("Failed to build input stream: device busy"));
  EXPECT_FALSE(is_permission_denied_error(""));
}

}  // namespace
}  // namespace vellacor::audio_toolkit
