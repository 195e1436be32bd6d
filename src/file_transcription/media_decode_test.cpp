#include "file_transcription/media_decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace vellacor::file_transcription {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class MediaDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "media-decode-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs a fixture tool quietly; the test fails when the tool does.
  static void run(const std::string& cmd) {
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }

  // Writes a 16-bit PCM WAV by hand so the expected samples are exact.
  static void write_wav(const std::string& p, std::uint32_t rate, std::uint16_t channels,
                        const std::vector<std::int16_t>& interleaved) {
    std::ofstream f(p, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(interleaved.size() * 2);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char*>(interleaved.data()), bytes);
  }

  fs::path dir_;
};

TEST_F(MediaDecodeTest, MonoAt16kComesBackSampleForSample) {
  std::vector<std::int16_t> pcm;
  for (int i = 0; i < 5000; ++i) pcm.push_back(static_cast<std::int16_t>((i * 37) % 20000 - 10000));
  write_wav(path("mono.wav"), 16000, 1, pcm);
  auto got = decode_media_file(path("mono.wav"));
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), pcm.size());
  for (std::size_t i = 0; i < pcm.size(); ++i) ASSERT_FLOAT_EQ((*got)[i], static_cast<float>(pcm[i]) / 32768.0f) << i;
}

TEST_F(MediaDecodeTest, StereoIsMixedByAveraging) {
  std::vector<std::int16_t> pcm;
  for (int i = 0; i < 3000; ++i) {
    pcm.push_back(32767);  // left at full scale
    pcm.push_back(0);
  }
  // An upper-case extension is probed as written and still decodes.
  write_wav(path("stereo.WAV"), 16000, 2, pcm);
  auto got = decode_media_file(path("stereo.WAV"));
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 3000u);
  for (float s : *got) ASSERT_NEAR(s, 0.5f, 1e-4f);
}

TEST_F(MediaDecodeTest, ResamplerKeepsOnlyThePaddedBlocksShareOfOutput) {
  std::vector<float> whole(1024 * 20);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  std::vector<float> longer = whole;
  for (int i = 0; i < 10; ++i) longer.push_back(0.1f);

  auto a = resample_to_16k(whole, 44100);
  auto b = resample_to_16k(longer, 44100);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  // 20 whole blocks at 44100 Hz give about 20 * 1024 * 16000 / 44100 samples,
  // less the filter's start-up delay that stays unflushed.
  EXPECT_GT(a->size(), 6500u);
  EXPECT_LE(a->size(), 20u * 1024 * 16000 / 44100 + 1);
  // ceil(10 * 16000 / 44100) = 4 samples of the padded block enter the result.
  ASSERT_EQ(b->size(), a->size() + 4);
  for (std::size_t i = 0; i < a->size(); ++i) ASSERT_FLOAT_EQ((*a)[i], (*b)[i]);
}

TEST_F(MediaDecodeTest, ResamplingWhileDecodingGivesTheWholeTracksResult) {
  std::vector<std::int16_t> pcm;
  for (int i = 0; i < 1024 * 20 + 10; ++i)
    pcm.push_back(static_cast<std::int16_t>(9000 * std::sin(static_cast<float>(i) * 0.05f)));
  write_wav(path("tone.wav"), 44100, 1, pcm);
  std::vector<float> floats;
  for (auto v : pcm) floats.push_back(static_cast<float>(v) / 32768.0f);
  auto whole = resample_to_16k(floats, 44100);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  auto got = decode_media_file(path("tone.wav"));
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), whole->size());
  for (std::size_t i = 0; i < got->size(); ++i) ASSERT_FLOAT_EQ((*got)[i], (*whole)[i]) << i;
}

TEST_F(MediaDecodeTest, AudioLongerThanTheLimitIsRefused) {
  const std::chrono::seconds limit(120);
  struct Case {
    std::string name;
    std::uint32_t rate;
    std::uint16_t channels;
    double seconds;
    bool refused;
  } cases[] = {
      {"at the limit.wav", 16000, 1, 120.0, false},
      {"past the limit.wav", 16000, 1, 121.0, true},
      {"past the limit, resampled.wav", 8000, 2, 121.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(c.seconds * c.rate) * c.channels, 100);
    write_wav(path(c.name), c.rate, c.channels, pcm);
    auto got = decode_media_file(path(c.name), limit);
    if (c.refused) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "The audio is too long. The current limit is 2 minutes.");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->size(), 120u * 16000);
    }
  }
}

// A track far longer than the bound: the bound must stop the decoding while
// it runs, not only judge the whole track once it has been decoded. The
// decoder takes regular files only, so the track is a sparse file: a minute of
// audio, then silence up to 1 GiB (nine hours) that takes no disk, and that a
// decoder judging only the whole track would still be reading at the deadline.
TEST_F(MediaDecodeTest, TheBoundStopsALongTrackWhileItDecodes) {
  const std::string file = path("endless.wav");
  std::string stream;
  {
    auto u32 = [&](std::uint32_t v) { stream.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { stream.append(reinterpret_cast<const char*>(&v), 2); };
    stream += "RIFF";
    u32(0xFFFFFFFF);  // the sizes of a stream whose length is not known
    stream += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(16000 * 2);
    u16(2);
    u16(16);
    stream += "data";
    u32(0xFFFFFFFF);
    for (int i = 0; i < 60 * 16000; ++i) {
      const auto v = static_cast<std::int16_t>(8000 * std::sin(i * 0.1));
      stream.append(reinterpret_cast<const char*>(&v), 2);
    }
  }
  {
    std::ofstream out(file, std::ios::binary);
    out.write(stream.data(), static_cast<std::streamsize>(stream.size()));
  }
  std::filesystem::resize_file(file, std::uintmax_t{1} << 30);
  std::optional<std::expected<std::vector<float>, std::string>> got;
  auto decoding = std::async(std::launch::async, [&] { got = decode_media_file(file, std::chrono::seconds(1)); });
  const bool stopped = decoding.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  decoding.get();
  ASSERT_TRUE(stopped) << "the decoding did not stop at its bound";
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_THAT(got->error(), StartsWith("The audio is too long."));
}

TEST_F(MediaDecodeTest, SpeechInCompressedContainersIsResampledTo16k) {
  run("espeak-ng -w " + path("speech.wav") + " 'testing one two three'");
  run("ffmpeg -y -i " + path("speech.wav") + " -ar 44100 -ac 2 " + path("speech.mp3"));
  run("ffmpeg -y -i " + path("speech.wav") + " -ar 48000 " + path("speech.opus"));
  // Video first, audio second: the audio track is the one decoded.
  run("ffmpeg -y -f lavfi -i color=c=black:s=64x64:d=1 -i " + path("speech.wav") +
      " -map 0:v -map 1:a -c:v mpeg4 -c:a aac -shortest " + path("clip.mp4"));

  auto reference = decode_media_file(path("speech.wav"));
  ASSERT_TRUE(reference.has_value()) << reference.error();
  for (const char* name : {"speech.mp3", "speech.opus", "clip.mp4"}) {
    SCOPED_TRACE(name);
    auto got = decode_media_file(path(name));
    ASSERT_TRUE(got.has_value()) << got.error();
    float peak = 0.0f;
    for (float s : *got) peak = std::max(peak, std::abs(s));
    EXPECT_GT(peak, 0.05f);
    EXPECT_LE(peak, 1.5f);
    if (std::string(name) != "clip.mp4") {
      // Same speech, same length at 16000 Hz within codec padding.
      EXPECT_NEAR(static_cast<double>(got->size()), static_cast<double>(reference->size()), 16000 * 0.15);
    }
  }
}

TEST_F(MediaDecodeTest, FailuresNameTheirStage) {
  run("ffmpeg -y -f lavfi -i color=c=black:s=64x64:d=1 -c:v mpeg4 " + path("silent.mp4"));
  {
    std::ofstream(path("noise.mp3")) << std::string(4096, 'x');
  }
  // Only a header: a valid container with no sample in it.
  write_wav(path("empty.wav"), 22050, 1, {});
  struct Case {
    std::string file;
    std::string expected;
  } cases[] = {
      {"missing.wav", "Failed to open file: "},
      {"silent.mp4", "No audio track found"},
      {"noise.mp3", "Failed to probe audio format: "},
      {"empty.wav", "No audio samples decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = decode_media_file(path(c.file));
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), StartsWith(c.expected));
  }
}

// Checked on the opened handle, whatever the caller checked before: a pipe
// would wait for a writer, a device would be read for ever.
TEST_F(MediaDecodeTest, OnlyARegularFileIsDecoded) {
  ASSERT_EQ(::mkfifo(path("pipe.wav").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", path("zero.wav"));
  fs::create_directories(dir_ / "folder.wav");
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"pipe.wav", "Failed to open file: not a regular file"},
      {"zero.wav", "Failed to open file: not a regular file"},
      {"folder.wav", "Failed to open file: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(c.name);
    std::atomic<bool> stop{false};
    auto job = std::async(std::launch::async, [&] {
      auto got = decode_media_file(file, kMaxDecodedDuration, &stop);
      return got ? std::string("decoded") : got.error();
    });
    if (job.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << " was read";
      stop = true;
      std::ofstream(file) << "x";  // a pipe's open waits for a writer
    }
    EXPECT_EQ(job.get(), c.expected);
  }
}

TEST_F(MediaDecodeTest, TheStopFlagEndsDecoding) {
  run("ffmpeg -y -f lavfi -i sine=frequency=440:duration=5 -ar 44100 " + path("tone.flac"));
  std::atomic<bool> stop{true};
  auto got = decode_media_file(path("tone.flac"), kMaxDecodedDuration, &stop);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kDecodeStopped);
  stop = false;
  auto whole = decode_media_file(path("tone.flac"), kMaxDecodedDuration, &stop);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_NEAR(static_cast<double>(whole->size()), 5.0 * 16000, 1000.0) << "five seconds at 16 kHz";
}

}  // namespace
}  // namespace vellacor::file_transcription
