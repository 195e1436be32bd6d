/*
 * Checks recording names, float-to-PCM conversion, the WAV writer and the copying of source files
 * against a real file system. Tests that write work in a temporary directory and read the file
 * back through the name the call returned, since that can differ from the wanted one. Short
 * outputs are compared with literal hex, independent of the code under test, while longer ones are
 * compared with sample_to_pcm16, whose own values are pinned here too. Failure cases look at the
 * error and at what is left in the target directory.
 */
#include "managers/history/recordings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>

#include <csignal>

#include <cmath>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "managers/history/test_support.hpp"

namespace vellacor::history {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

// Two uppercase digits per byte, in file order. Iterating as unsigned char keeps bytes from 0x80
// up from turning negative, which would format as a sign and a different number.
std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// Reads a little-endian 32-bit field by starting at its last byte and shifting towards the first:
// 24 00 00 00 gives 0x24 = 36. The caller must have checked that off + 3 lies inside the string.
std::uint32_t u32_at(const std::string& b, std::size_t off) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + static_cast<std::size_t>(i)]);
  return v;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Bytes 8..39: "WAVE", "fmt ", 16, PCM, mono, 16000 Hz, 32000 B/s, align 2, 16 bits, "data".
const std::string kFixedHeaderMiddle = "57415645666D7420100000000100010080" "3E0000007D00000200100064617461";

// One writer case: the samples to save and the exact hex expected after the 44-byte header, low
// byte of each sample first.
struct WavCase {
  const char* name;
  std::vector<float> samples;
  std::string data_hex;
};

class WavBytes : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavBytes, HeaderAndSamplesAreExact) {
  const auto& c = GetParam();
  TempDir dir;
  auto name = save_wav_file(dir.path(), "out.wav", c.samples);
  ASSERT_TRUE(name) << name.error().message();
  const std::string bytes = read_bytes(dir.path() / *name);
  const std::size_t data = c.samples.size() * 2;
  // This must stop the test on a mismatch, because the substr and u32_at calls below rely on at
  // least 44 bytes.
  ASSERT_EQ(bytes.size(), 44 + data);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(hex(bytes.substr(8, 32)), kFixedHeaderMiddle);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus two bytes per sample. The
  // data size at offset 40 counts the samples alone. One sample gives 38 and 2, an empty recording
  // 36 and 0.
  EXPECT_EQ(u32_at(bytes, 4), 36 + data);
  EXPECT_EQ(u32_at(bytes, 40), data);
  EXPECT_EQ(hex(bytes.substr(44)), c.data_hex);
}

INSTANTIATE_TEST_SUITE_P(
    History, WavBytes,
    ::testing::Values(WavCase{"Empty", {}, ""}, WavCase{"PlusOne", {1.0f}, "FF7F"},
                      WavCase{"MinusOne", {-1.0f}, "0180"}, WavCase{"Half", {0.5f}, "FF3F"},
                      WavCase{"MinusHalf", {-0.5f}, "01C0"}, WavCase{"NaN", {kNaN}, "0000"},
                      WavCase{"Tiny", {1e-5f}, "0000"}, WavCase{"AboveOne", {2.0f}, "FF7F"},
                      WavCase{"JustBelowMinusOne", {-1.00003f}, "0180"}, WavCase{"BelowMinusOne", {-1.0001f}, "0080"},
                      WavCase{"FarBelow", {-1.5f}, "0080"}, WavCase{"Infinities", {kInf, -kInf}, "FF7F0080"},
                      WavCase{"Sequence", {0.0f, 0.25f, -0.25f}, "0000FF1F01E0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Spells out the whole header of an empty recording field by field, so a failure shows which field
// moved. The byte rate follows from the others: 16000 samples * 2 bytes * 1 channel = 32000.
TEST(WavHeader, FixedFieldsAreLittleEndianPcm16Mono16k) {
  TempDir dir;
  auto name = save_wav_file(dir.path(), "h.wav", std::vector<float>{});
  ASSERT_TRUE(name);
  EXPECT_EQ(hex(read_bytes(dir.path() / *name)),
            "52494646"   // RIFF
            "24000000"   // 36
            "57415645"   // WAVE
            "666D7420"   // "fmt "
            "10000000"   // 16
            "0100"       // PCM
            "0100"       // one channel
            "803E0000"   // 16000
            "007D0000"   // 32000
            "0200"       // block align
            "1000"       // 16 bits
            "64617461"   // data
            "00000000");  // 0
}

TEST(SampleConversion, SaturatesTruncatesAndClamps) {
  EXPECT_EQ(sample_to_pcm16(1.0f), 32767);
  EXPECT_EQ(sample_to_pcm16(-1.0f), -32767);
  EXPECT_EQ(sample_to_pcm16(0.5f), 16383);
  EXPECT_EQ(sample_to_pcm16(-0.99999f), -32766);  // toward zero, not down
  // Single precision decides this one. The exact product is just short of -32768, but floats of
  // that size are about 0.002 apart, so it rounds to -32768 before the truncation. Computed in
  // double precision it would give -32767.
  EXPECT_EQ(sample_to_pcm16(-1.0000305f), -32768);
  EXPECT_EQ(sample_to_pcm16(1e30f), 32767);
  EXPECT_EQ(sample_to_pcm16(-1e30f), -32768);
  // NaN has to give 0 whatever its sign bit.
  EXPECT_EQ(sample_to_pcm16(-kNaN), 0);
}

// An independent reader confirms that the header describes the data. 20000 samples make 40000 data
// bytes, enough to show loss or repetition at a buffer boundary, and the sine changes along the
// way so that shifted samples would not match.
TEST(WavFile, LongRecordingCrossesTheWriteBufferAndReadsBackWithLibsndfile) {
  TempDir dir;
  std::vector<float> samples(20000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.9f;
  auto name = save_wav_file(dir.path(), "long.wav", samples);
  ASSERT_TRUE(name);

  SF_INFO info{};
  SNDFILE* f = sf_open((dir.path() / *name).c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ASSERT_EQ(info.frames, static_cast<sf_count_t>(samples.size()));
  std::vector<short> back(samples.size());
  // Reading shorts from a 16-bit PCM file involves no scaling, so the values can be compared
  // exactly with sample_to_pcm16.
  EXPECT_EQ(sf_read_short(f, back.data(), static_cast<sf_count_t>(back.size())), info.frames);
  sf_close(f);
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(back[i], sample_to_pcm16(samples[i])) << i;
}

TEST(FileNames, KindsAndNumbering) {
  EXPECT_EQ(dictation_file_name(1700000000), "vellacor-1700000000.wav");
  EXPECT_EQ(meeting_segment_file_name(1700000000LL * 1000 + 250), "vellacor-meeting-1700000000250.wav");
  EXPECT_EQ(transcribed_file_name(1700000000, "MP3"), "vellacor-file-1700000000.MP3");
  // An empty extension still keeps the dot. The numbering below depends on it: the dot counts as
  // the start of an empty extension, so "-1" goes in front of it and not at the end.
  EXPECT_EQ(transcribed_file_name(1700000000, ""), "vellacor-file-1700000000.");

  EXPECT_EQ(numbered_file_name("vellacor-1700000000.wav", 0), "vellacor-1700000000.wav");
  EXPECT_EQ(numbered_file_name("vellacor-1700000000.wav", 2), "vellacor-1700000000-2.wav");
  EXPECT_EQ(numbered_file_name("vellacor-file-1700000000.", 1), "vellacor-file-1700000000-1.");
  EXPECT_EQ(numbered_file_name("plain", 3), "plain-3");
}

TEST(FileNames, ExtensionOfTranscribedSource) {
  // A trailing "/" or "/." does not hide the component before it, although filename() of such a
  // path would be empty or ".". In "..hidden" the last dot is the second character, so it does
  // start an extension, whereas the only dot of ".profile" is the first and does not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/talk.final.MP3", "MP3"},
      {"/tmp/talk.m4a", "m4a"},
      {"talk.m4a/", "m4a"},
      {"/tmp/talk.m4a/.", "m4a"},
      {"..hidden", "hidden"},
      {".profile", "audio"},
      {"/home/u/.profile", "audio"},
      {"notes", "audio"},
      {"dir.d/notes", "audio"},
      {"/tmp/..", "audio"},
      {"/", "audio"},
      {"", "audio"},
      {"name.", ""},
      {"talk.\xff\xfe", "audio"},
      {"talk.\xc0\xaf", "audio"},        // overlong form
      {"talk.\xed\xa0\x80", "audio"},    // surrogate
      {"t\xffo.mp3", "mp3"},             // only the extension has to be text
      {"caf\xc3\xa9.\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(transcribed_file_extension(path), ext) << path;
}

// The two saves use opposite samples, so the data bytes tell which save owns which file: FF3F is
// 0.5 and 01C0 is -0.5. The first file must still hold its own data after the second save.
TEST(Collisions, SecondSaveOfTheSameNameGetsANumberedFile) {
  TempDir dir;
  log::Capture logs;
  const std::vector<float> first{0.5f}, second{-0.5f};
  auto a = save_wav_file(dir.path(), "vellacor-1700000000.wav", first);
  auto b = save_wav_file(dir.path(), "vellacor-1700000000.wav", second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "vellacor-1700000000.wav");
  EXPECT_EQ(*b, "vellacor-1700000000-1.wav");
  EXPECT_EQ(hex(read_bytes(dir.path() / *a).substr(44)), "FF3F");
  EXPECT_EQ(hex(read_bytes(dir.path() / *b).substr(44)), "01C0");
  // The log line has to name the numbered file that was really written, not the wanted name.
  EXPECT_TRUE(logs.contains(log::Level::debug, "Saved WAV file: " + (dir.path() / *b).string()));

  // Whatever holds the name, even a file of someone else, is never overwritten.
  write_bytes(dir.path() / "vellacor-file-1700000000.m4a", "theirs");
  // Source and target share one directory here, so the copy has to step past an existing file that
  // is neither its source nor its own.
  write_bytes(dir.path() / "src.m4a", "mine");
  auto c = copy_recording_file(dir.path() / "src.m4a", dir.path(), "vellacor-file-1700000000.m4a");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "vellacor-file-1700000000-1.m4a");
  EXPECT_EQ(read_bytes(dir.path() / "vellacor-file-1700000000.m4a"), "theirs");
  EXPECT_EQ(read_bytes(dir.path() / *c), "mine");
}

// Eight threads ask for one name at once. Checking for a free name and creating the file in
// separate steps would let two of them choose the same one, which would show up as fewer distinct
// names or mixed samples.
TEST(Collisions, ConcurrentSavesOfOneNameEachKeepTheirOwnFile) {
  TempDir dir;
  constexpr int kThreads = 8;
  std::vector<std::string> names(kThreads);
  {
    // The inner block ends the life of the jthreads, and their destructors join. Only after that
    // may names be read, as each thread writes its own element without a lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread has its own level, 0.1 to 0.8, so a file's content identifies its writer:
        // thread 0 stores 0.1 * 32767, truncated to 3276, in all 3000 samples.
        std::vector<float> samples(3000, static_cast<float>(t + 1) / 10.0f);
        auto r = save_wav_file(dir.path(), "vellacor-meeting-1700000000250.wav", samples);
        if (r) names[static_cast<std::size_t>(t)] = *r;
      });
  }
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const auto bytes = read_bytes(dir.path() / names[static_cast<std::size_t>(t)]);
    ASSERT_EQ(bytes.size(), 44u + 6000u);
    const auto v = sample_to_pcm16(static_cast<float>(t + 1) / 10.0f);
    // Every sample is checked, not just the first, so data from another thread anywhere in the
    // file would be noticed.
    for (std::size_t i = 44; i < bytes.size(); i += 2)
      ASSERT_EQ(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)),
                v);
  }
}

TEST(Copies, AreByteForByteAndLeaveTheSource) {
  TempDir dir;
  fs::create_directory(dir.path() / "recordings");
  std::string content;
  // Because 7 is odd, i * 7 runs through all 256 byte values before repeating. The content thus
  // holds zero bytes, line ends and values above 0x7F, which a text-mode or string-based copy
  // would damage.
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>(i * 7));
  write_bytes(dir.path() / "talk.m4a", content);
  auto name = copy_recording_file(dir.path() / "talk.m4a", dir.path() / "recordings", "vellacor-file-1.m4a");
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(read_bytes(dir.path() / "recordings" / *name), content);
  EXPECT_EQ(read_bytes(dir.path() / "talk.m4a"), content);
}

// Two sources that cannot be copied: one absent, one a directory. The message has to be the
// system's bare text, and no empty target file may remain under the wanted name.
TEST(Copies, FailuresLeaveNothingBehind) {
  TempDir dir;
  const fs::path rec = dir.path() / "recordings";
  fs::create_directory(rec);
  auto missing = copy_recording_file(dir.path() / "absent.mp3", rec, "vellacor-file-1.mp3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  auto directory = copy_recording_file(dir.path(), rec, "vellacor-file-1.mp3");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Is a directory");
  EXPECT_TRUE(fs::is_empty(rec));
}

TEST(Copies, OnlyRegularFilesWithinTheCap) {
  TempDir dir;
  const fs::path rec = dir.path() / "recordings";
  fs::create_directory(rec);
  const fs::path fifo = dir.path() / "talk.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A pipe nobody writes to: the copy must not wait for a writer.
  auto from_pipe = std::async(std::launch::async, [&] { return copy_recording_file(fifo, rec, "vellacor-file-1.mp3"); });
  // Should the copy block on the pipe, get() below would block as well. Opening and closing the
  // write end gives the reader an end of file, so the test reports a failure and does not hang.
  if (from_pipe.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the copy waits on the pipe";
    int writer = ::open(fifo.c_str(), O_WRONLY);
    ::close(writer);
  }
  auto piped = from_pipe.get();
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message(), "Not a regular file");

  // The device never ends, so the size cap alone would stop the copy late and with another
  // message. The expected text shows that the kind of file is judged, not the amount read.
  auto device = copy_recording_file("/dev/zero", rec, "vellacor-file-1.mp3", 1 << 20);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "Not a regular file");

  write_bytes(dir.path() / "ten.mp3", "0123456789");
  // The cap is inclusive: ten bytes are refused at 9 and accepted at 10. The directory is checked
  // for emptiness between the two calls, before the accepted copy puts a file there.
  auto over = copy_recording_file(dir.path() / "ten.mp3", rec, "vellacor-file-1.mp3", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "File too large");
  EXPECT_TRUE(fs::is_empty(rec));
  auto at_cap = copy_recording_file(dir.path() / "ten.mp3", rec, "vellacor-file-1.mp3", 10);
  ASSERT_TRUE(at_cap) << at_cap.error().message();
  EXPECT_EQ(read_bytes(rec / *at_cap), "0123456789");
}

// The target directory is never created here. The writer must report that and not create it, which
// is the job of ensure_recordings_dir.
TEST(WavFile, RemovedDirectoryFailsWithTheWritersText) {
  TempDir dir;
  const fs::path rec = dir.path() / "recordings";
  auto r = save_wav_file(rec, "vellacor-1.wav", std::vector<float>{0.1f});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source, ErrorSource::wav);
  EXPECT_EQ(r.error().message(), "No such file or directory");
  EXPECT_FALSE(fs::exists(rec));
}

// A disk that fills up in the middle of a recording, by the file-size limit
// of the process: the write fails (EFBIG) as it would with ENOSPC.
TEST(WavFile, FullDiskLeavesNoFileBehind) {
  TempDir dir;
  const fs::path rec = dir.path() / "recordings";
  fs::create_directory(rec);
  const std::vector<float> second(16000, 0.25f);  // 32 KB of samples

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Going over the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored, the write returns EFBIG instead.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  // 10000 bytes hold the header and part of the 32000 data bytes, so the failure comes in
  // mid-recording. Only the soft limit is lowered, since an unprivileged process could not raise a
  // lowered hard limit again. Limit and handler are put back before the first assertion, as a
  // failed ASSERT returns at once and would leave them in force for later tests.
  small.rlim_cur = 10000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = save_wav_file(rec, "vellacor-1.wav", second);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source, ErrorSource::wav);
  EXPECT_TRUE(fs::is_empty(rec)) << "a cut-short WAV stayed behind";

  // With room again the same name is free and the header is right at once.
  auto ok = save_wav_file(rec, "vellacor-1.wav", second);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "vellacor-1.wav");
  const auto bytes = read_bytes(rec / *ok);
  ASSERT_EQ(bytes.size(), 44u + 32000u);
  EXPECT_EQ(u32_at(bytes, 4), 36u + 32000u);
  EXPECT_EQ(u32_at(bytes, 40), 32000u);
}

}  // namespace
}  // namespace vellacor::history
