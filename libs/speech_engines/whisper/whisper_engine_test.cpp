/*
 * Runs the engine end to end against tiny model files whose output is fixed, so texts and times
 * can be compared exactly. The fixture silences logging once, loads the speech samples and creates
 * a scratch directory for each test. Many tests provoke a failure and then transcribe again with
 * the same engine, because a refused call must leave the loaded model usable. The last test works
 * on whisper.cpp's process-wide log callback and leaves it silenced.
 */
#include "speech_engines/whisper/whisper_engine.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <whisper.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

namespace se = vellacor::speech_engines;
namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

const fs::path kFixtures = VELLACOR_FIXTURES_DIR;
const fs::path kHello = kFixtures / "tiny_whisper_hello.bin";
const fs::path kTwoSegments = kFixtures / "tiny_whisper_two_segments.bin";
const fs::path kEnglishOnly = kFixtures / "tiny_whisper_english_only.bin";
const std::string kHelloText = "Hello from the tiny model.";
// One thread per run keeps the tests quick on a busy machine, where ggml's
// spinning worker threads mostly wait for each other.
const se::WhisperEngineOptions kOneThread{.threads = 1};

// Reads raw 32-bit floats in the machine's byte order, with no header. The file size gives the
// count, and leftover bytes that do not fill a float are ignored.
std::vector<float> read_samples(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> samples(fs::file_size(path) / sizeof(float));
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  return samples;
}

// Makes a sine of about 178 Hz (0.07 radians per sample at 16 kHz) for tests that need a certain
// length rather than speech: tone(4.0) has 64000 samples.
std::vector<float> tone(double seconds) {
  std::vector<float> s(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
  return s;
}

// Only the three options the tests vary; the rest keep their defaults, with no abort flag.
se::WhisperInferenceParams params(std::optional<std::string> language = std::nullopt, bool translate = false,
                                  std::optional<std::string> prompt = std::nullopt) {
  se::WhisperInferenceParams p;
  p.language = std::move(language);
  p.translate = translate;
  p.initial_prompt = std::move(prompt);
  return p;
}

class WhisperEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { se::silence_whisper_logging(); }
  void SetUp() override {
    speech_ = read_samples(kFixtures / "speech_hello.f32");
    // Guarantees more than one second of audio, which also makes the fixed index 1234 used below
    // valid.
    ASSERT_GT(speech_.size(), 16000u) << "espeak-ng fixture";
    // The process id keeps test processes that run at the same time from deleting each other's
    // files.
    dir_ = fs::temp_directory_path() / ("vellacor-whisper-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<float> speech_;
  fs::path dir_;
};

}  // namespace

// The one test here with default options: threads is 0, so transcribe asks default_thread_count()
// for the count.
TEST_F(WhisperEngineTest, TranscribesSpeechIntoTheModelsText) {
  se::WhisperEngine engine;  // whisper.cpp's thread count
  ASSERT_TRUE(engine.load_model(kHello).has_value());
  EXPECT_EQ(engine.loaded_model_path(), kHello);

  auto result = engine.transcribe(speech_, params());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->text, kHelloText);
  ASSERT_TRUE(result->segments.has_value());
  ASSERT_EQ(result->segments->size(), 1u);
  // The segment keeps the leading space that the full text has lost.
  EXPECT_EQ(result->segments->front(), (se::TimedSegment{0.0f, 2.0f, " " + kHelloText}));
}

TEST_F(WhisperEngineTest, LanguageTranslateAndPromptReachWhisper) {
  se::WhisperEngine engine(kOneThread);
  ASSERT_TRUE(engine.load_model(kHello).has_value());
  struct Case {
    se::WhisperInferenceParams params;
    std::string text;
    se::TimedSegment segment;
  };
  const se::TimedSegment hello{0.0f, 2.0f, " " + kHelloText};
  const se::TimedSegment bonjour{0.02f, 0.98f, " Bonjour du petit modèle."};
  // The translate flag alone separates the two outputs, whatever the language: "de" without it
  // gives the English text, "fr" with it the French one. The prompts must pass through without
  // changing the text.
  const Case cases[] = {
      {params(), kHelloText, hello},                 // detected
      {params("en"), kHelloText, hello},
      {params("de"), kHelloText, hello},             // any given language
      {params(std::nullopt, true), "Bonjour du petit modèle.", bonjour},  // the translate task
      {params("fr", true, "Vellacor, Kestu"), "Bonjour du petit modèle.", bonjour},
      {params("en", false, "Vellacor, Kestu, Ünïcödé"), kHelloText, hello},
  };
  for (const auto& c : cases) {
    auto result = engine.transcribe(speech_, c.params);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->text, c.text);
    // value() throws if the segments are absent, which fails the test before front() is used.
    ASSERT_EQ(result->segments.value().size(), 1u);
    EXPECT_EQ(result->segments->front(), c.segment);
  }
}

TEST_F(WhisperEngineTest, ReturnsEverySegmentWithItsTimes) {
  se::WhisperEngine engine(kOneThread);
  ASSERT_TRUE(engine.load_model(kTwoSegments).has_value());
  auto result = engine.transcribe(tone(4.0), params());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->text, "Guten Tag, wie geht es?");
  const std::vector<se::TimedSegment> expected{{0.5f, 1.5f, " Guten Tag,"}, {1.52f, 3.2f, " wie geht es?"}};
  EXPECT_EQ(result->segments, expected);

  // Each 30 s window is decoded on its own.
  result = engine.transcribe(tone(45.0), params("de"));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->text, "Guten Tag, wie geht es? Guten Tag, wie geht es?");
  ASSERT_EQ(result->segments->size(), 4u);
  EXPECT_EQ((*result->segments)[2], (se::TimedSegment{30.5f, 31.5f, " Guten Tag,"}));
  EXPECT_EQ((*result->segments)[3], (se::TimedSegment{31.52f, 33.2f, " wie geht es?"}));
}

TEST_F(WhisperEngineTest, ShortAndEmptyAudioGiveNoSegments) {
  se::WhisperEngine engine(kOneThread);
  ASSERT_TRUE(engine.load_model(kHello).has_value());
  // Has to run first: it leaves a text in the state that an empty run could wrongly return.
  ASSERT_EQ(engine.transcribe(speech_, params("en"))->text, kHelloText);

  // An empty buffer does not bring back the previous call's text.
  for (const auto& samples : {std::vector<float>{}, tone(0.05)}) {
    auto result = engine.transcribe(samples, params("en"));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->text, "");
    ASSERT_TRUE(result->segments.has_value());
    EXPECT_TRUE(result->segments->empty());
  }
}

TEST_F(WhisperEngineTest, RefusesSamplesThatAreNotFiniteAndStaysUsable) {
  se::WhisperEngine engine(kOneThread);
  ASSERT_TRUE(engine.load_model(kHello).has_value());
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    // A fresh copy for each value, so that exactly one sample is bad and its index is known.
    auto samples = speech_;
    samples[1234] = bad;
    auto result = engine.transcribe(samples, params());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), se::WhisperError::Kind::NonFiniteSample);
    EXPECT_EQ(result.error().display(), "The audio contains a sample that is not a finite number. Index: 1234");
  }
  // Shows that the refusals left the state as it was.
  EXPECT_EQ(engine.transcribe(speech_, params())->text, kHelloText);
}

TEST_F(WhisperEngineTest, AnAbortFlagStopsTheRunAndTheEngineStaysUsable) {
  se::WhisperEngine engine(kOneThread);
  ASSERT_TRUE(engine.load_model(kHello).has_value());
  std::atomic<bool> abort{false};
  auto p = params();
  // Only the pointer is stored, so the flag has to live until the last run that uses p.
  p.abort = &abort;
  // Down: the run is not disturbed.
  EXPECT_EQ(engine.transcribe(speech_, p)->text, kHelloText);
  // Raised before the run starts, so the outcome does not depend on timing.
  abort = true;
  auto stopped = engine.transcribe(tone(45.0), p);
  ASSERT_FALSE(stopped.has_value()) << stopped->text;
  // Uses new parameters without the flag, which is still up.
  EXPECT_EQ(engine.transcribe(speech_, params())->text, kHelloText);
}

TEST_F(WhisperEngineTest, RefusesMoreSamplesThanWhisperCanIndex) {
  se::WhisperEngine engine(kOneThread);
  ASSERT_TRUE(engine.load_model(kHello).has_value());
  // Address space only: the engine refuses the count before reading a sample.
  const std::size_t count = std::size_t{1} << 31;
  // Reserves 8 GiB of addresses without backing memory, which works only as long as no code walks
  // through the samples.
  void* region = mmap(nullptr, count * sizeof(float), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  auto result = engine.transcribe(std::span<const float>(static_cast<const float*>(region), count), params());
  // Released before the assertions, because a failing one leaves the test at once. The result
  // holds no reference to the samples.
  munmap(region, count * sizeof(float));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), se::WhisperError::Kind::TooManySamples);
  EXPECT_EQ(engine.transcribe(speech_, params())->text, kHelloText);
}

TEST_F(WhisperEngineTest, NulInThePromptIsAnErrorAndTheModelStaysLoaded) {
  se::WhisperEngine engine(kOneThread);
  ASSERT_TRUE(engine.load_model(kHello).has_value());
  // "Vellacor" fills bytes 0 to 7, which puts the NUL at 8.
  auto result = engine.transcribe(speech_, params("en", false, "Vellacor\0Kestu"s));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "A null byte was detected in a user-provided string. Index: 8");
  result = engine.transcribe(speech_, params("e\0n"s));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), se::WhisperError::Kind::NullByte);
  EXPECT_TRUE(engine.is_loaded());
  EXPECT_EQ(engine.transcribe(speech_, params("en"))->text, kHelloText);
}

TEST_F(WhisperEngineTest, LoadTranscribeUnloadAndLoadAgain) {
  se::WhisperEngine engine(kOneThread);
  auto result = engine.transcribe(speech_, params());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Model not loaded. Call load_model() first.");
  // Unloading has to be allowed at any time, also before the first load.
  engine.unload_model();  // nothing loaded: nothing happens
  EXPECT_FALSE(engine.is_loaded());

  ASSERT_TRUE(engine.load_model(kHello).has_value());
  ASSERT_TRUE(engine.load_model(kHello).has_value());  // the same file twice: one model
  EXPECT_EQ(engine.transcribe(speech_, params())->text, kHelloText);

  engine.unload_model();
  EXPECT_FALSE(engine.is_loaded());
  EXPECT_FALSE(engine.loaded_model_path().has_value());
  // After unloading, the engine answers just as it did before the first load.
  EXPECT_EQ(engine.transcribe(speech_, params()).error().kind(), se::WhisperError::Kind::NotLoaded);

  ASSERT_TRUE(engine.load_model(kTwoSegments).has_value());
  EXPECT_EQ(engine.transcribe(tone(4.0), params())->text, "Guten Tag, wie geht es?");
  ASSERT_TRUE(engine.load_model(kEnglishOnly).has_value());  // swap, F32, English-only vocabulary
  // The path has to follow the swap, not stay with the model loaded before.
  EXPECT_EQ(engine.loaded_model_path(), kEnglishOnly);
  EXPECT_EQ(engine.transcribe(speech_, params())->text, "English only.");

  // A moved engine keeps its model.
  se::WhisperEngine moved(std::move(engine));
  EXPECT_EQ(moved.transcribe(speech_, params())->text, "English only.");
}

TEST_F(WhisperEngineTest, AFailedLoadKeepsThePreviousModel) {
  // The temporary stream is closed at the end of the statement, so the content is on file before
  // the loads below read it.
  std::ofstream(dir_ / "garbage.bin") << "not a model at all, just some text that is long enough";
  std::ofstream(dir_ / "empty.bin");
  // The first megabyte of a real model: a cut-off download.
  {
    std::ifstream in(kHello, std::ios::binary);
    std::vector<char> head(1 << 20);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(dir_ / "partial.bin", std::ios::binary).write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  se::WhisperEngine engine(kOneThread);
  ASSERT_TRUE(engine.load_model(kHello).has_value());
  // missing.bin is never created, and the last entry is the directory itself. Each case must give
  // the same message, with the particular reason in cause().
  for (const auto& bad : {dir_ / "missing.bin", dir_ / "garbage.bin", dir_ / "empty.bin", dir_ / "partial.bin", dir_}) {
    auto loaded = engine.load_model(bad);
    ASSERT_FALSE(loaded.has_value()) << bad;
    EXPECT_EQ(loaded.error().display(), "Failed to create a new whisper context.");
    EXPECT_TRUE(loaded.error().cause().has_value()) << bad;
    EXPECT_EQ(engine.loaded_model_path(), kHello);
    // Transcribing after each failure shows more than the path does: the old context and state
    // still work together.
    EXPECT_EQ(engine.transcribe(speech_, params())->text, kHelloText) << bad;
  }

  // With no earlier model to keep, a failed load leaves the engine empty.
  se::WhisperEngine fresh(kOneThread);
  EXPECT_FALSE(fresh.load_model(dir_ / "garbage.bin").has_value());
  EXPECT_EQ(fresh.transcribe(speech_, params()).error().kind(), se::WhisperError::Kind::NotLoaded);
}

TEST_F(WhisperEngineTest, PathWithNulIsRefused) {
  se::WhisperEngine engine(kOneThread);
  // "/models/gg" is ten bytes long, so the NUL is at index 10. The path is refused before a file
  // is opened.
  auto loaded = engine.load_model(fs::path("/models/gg\0ml.bin"s));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(), "A null byte was detected in a user-provided string. Index: 10");
}

TEST_F(WhisperEngineTest, ThreadCountDoesNotChangeTheResult) {
  for (int threads : {1, 2}) {
    // A count above 0 is used as given, so the two rounds really run with one and two threads.
    se::WhisperEngine engine(se::WhisperEngineOptions{.threads = threads});
    ASSERT_TRUE(engine.load_model(kTwoSegments).has_value());
    auto result = engine.transcribe(tone(4.0), params());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "Guten Tag, wie geht es?") << threads;
    EXPECT_EQ(result->segments->size(), 2u);
  }
}

TEST(WhisperLogging, SilencedLoggingWritesNothing) {
  // whisper.cpp logs a failed load; capture what reaches stderr around it.
  auto failed_load_output = [] {
    // Empties the buffer first, so that earlier output is not counted as part of the load.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    std::FILE* sink = std::tmpfile();
    dup2(fileno(sink), STDERR_FILENO);
    auto params = whisper_context_default_params();
    // Calls whisper.cpp directly, without load_model and its file check. EXPECT is used because
    // ASSERT cannot return from a lambda with a result and would also skip restoring stderr.
    EXPECT_EQ(whisper_init_from_file_with_params_no_state("/nonexistent/model.bin", params), nullptr);
    // Pushes buffered text into the temporary file before stderr is put back.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::fseek(sink, 0, SEEK_END);
    // The position at the end of the file is its size in bytes.
    const long size = std::ftell(sink);
    std::fclose(sink);
    return size;
  };
  whisper_log_set(nullptr, nullptr);  // whisper.cpp's default: print to stderr
  // Proves that the capture works; without it the 0 expected below would mean little.
  EXPECT_GT(failed_load_output(), 0);
  se::silence_whisper_logging();
  EXPECT_EQ(failed_load_output(), 0);
}
