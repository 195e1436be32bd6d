/*
 * Runs the engine end to end against small generated models and checks its text, sentence times,
 * errors and log records. The samples are synthetic: a test chooses a number of frames, and the
 * model directory decides which tokens come out at which frame. Scratch directories mix and damage
 * the generated files for the load tests. A log capture has to exist before the engine acts,
 * because the records are what show the order of loading and release.
 */
#include "speech_engines/parakeet/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <fstream>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace vellacor::speech_engines {
// Readable failures for segment lists.
void PrintTo(const TimedSegment& s, std::ostream* os) { *os << '{' << s.start << ", " << s.end << ", \"" << s.text << "\"}"; }
}  // namespace vellacor::speech_engines

namespace se = vellacor::speech_engines;
namespace fs = std::filesystem;
namespace vlog = vellacor::log;
using Kind = se::ParakeetError::Kind;

namespace {

const fs::path kDir = fs::path(VELLACOR_FIXTURES_DIR) / "parakeet_engine";
// The stand-in preprocessor makes one encoder frame of every 1280 samples.
constexpr std::size_t kSamplesPerFrame = 1280;
constexpr char kNotLoaded[] = "Model not loaded. Call load_model() first.";

// The values repeat every 13 samples and stay from 0 to below 0.25: i = 1 gives 0.25 * 7 / 13,
// about 0.135. The caller chooses only the length, a whole number of frames.
std::vector<float> samples_for(std::size_t frames) {
  std::vector<float> s(frames * kSamplesPerFrame);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.25f * static_cast<float>((i * 7) % 13) / 13.0f;
  return s;
}

se::ParakeetEngine loaded(const fs::path& dir) {
  se::ParakeetEngine engine;
  auto ok = engine.load_model(dir);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().debug());
  return engine;
}

std::string text_of(se::ParakeetEngine& engine, std::size_t frames) {
  auto result = engine.transcribe(samples_for(frames));
  EXPECT_TRUE(result) << (result ? "" : result.error().display());
  return result ? result->text : "<failed>";
}

// A scratch model directory assembled from the generated files.
class ScratchDir {
 public:
  // The name is fixed for each use, so leftovers of an aborted run are cleared first; copy_file
  // would otherwise throw on a file that already exists.
  explicit ScratchDir(const std::string& name) : path_(fs::temp_directory_path() / ("vellacor-parakeet-" + name)) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  ScratchDir& copy(const std::string& model, const std::string& file, const std::string& as = "") {
    fs::copy_file(kDir / model / file, path_ / (as.empty() ? file : as));
    return *this;
  }
  ScratchDir& write(const std::string& file, const std::string& bytes) {
    std::ofstream(path_ / file, std::ios::binary) << bytes;
    return *this;
  }
  ScratchDir& remove(const std::string& file) {
    fs::remove(path_ / file);
    return *this;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Takes the four files that a load reads. The encoder and the joint get no .int8.onnx file here,
// so a load falls back to the plain graphs.
ScratchDir& copy_model(ScratchDir& dir, const std::string& model) {
  for (const char* f : {"encoder-model.onnx", "decoder_joint-model.onnx", "nemo128.onnx", "vocab.txt"})
    dir.copy(model, f);
  return dir;
}

}  // namespace

TEST(ParakeetEngine, TranscribesIntoTextAndSentenceSegments) {
  auto engine = loaded(kDir / "hello");
  auto hello = engine.transcribe(samples_for(16));
  ASSERT_TRUE(hello) << hello.error().display();
  EXPECT_EQ(hello->text, "Hello, world.");
  ASSERT_TRUE(hello->segments.has_value());
  // The end is the frame of the last token plus 0.05 s: frame 12 gives 0.96 + 0.05 = 1.01. The
  // start is 2 * 0.08 = 0.16.
  EXPECT_EQ(*hello->segments,
            (std::vector<se::TimedSegment>{{2.0f * 0.08f, 12.0f * 0.08f + 0.05f, "Hello, world."}}));

  // " Pay" " 3" "." "5" " now" "!" " " " ok" "?" at frames 0, 2, 3, 4, 5, 6,
  // 7, 9, 11: a decimal point ends a sentence, the lone space token joins no
  // word but still ends the "!" before it.
  auto story = loaded(kDir / "story");
  auto result = story.transcribe(samples_for(16));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, "Pay 3.5 now! ok?");
  // A sentence with a token after it ends where that token starts: "5" at frame 4 ends at frame 5,
  // 0.40 s. Only the last token has no successor and gets the extra 0.05 s, 0.88 + 0.05 = 0.93.
  EXPECT_EQ(*result->segments, (std::vector<se::TimedSegment>{
                                   {0.0f, 5.0f * 0.08f, "Pay 3.5"},
                                   {5.0f * 0.08f, 7.0f * 0.08f, "now!"},
                                   {9.0f * 0.08f, 11.0f * 0.08f + 0.05f, "ok?"},
                               }));
}

TEST(ParakeetEngine, TheValidFrameCountBoundsTheSearch) {
  auto engine = loaded(kDir / "hello");
  // Frames past the valid count are never read; none at all gives nothing.
  EXPECT_EQ(text_of(engine, 8), "Hello,");
  // Three frames are 0, 1 and 2, just enough to reach the first token at frame 2; two frames stop
  // short of it.
  EXPECT_EQ(text_of(engine, 3), "Hello");
  EXPECT_EQ(text_of(engine, 2), "");
  // No samples at all is still a success, with the segment list present but empty.
  auto empty = engine.transcribe({});
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->text, "");
  ASSERT_TRUE(empty->segments.has_value());
  EXPECT_TRUE(empty->segments->empty());

  // More valid frames than the encoder gave is reported, not read past the end.
  auto over = engine.transcribe(samples_for(17));
  ASSERT_FALSE(over);
  ASSERT_NE(over.error().error(), nullptr);
  EXPECT_EQ(over.error().error()->kind(), Kind::Shape);
  // The failure leaves nothing behind: the recurrent states are built anew for each call, so the
  // same engine still decodes.
  EXPECT_EQ(text_of(engine, 16), "Hello, world.");
}

TEST(ParakeetEngine, DurationScoresOfTdtModelsAreIgnored) {
  vlog::Capture capture;
  auto engine = loaded(kDir / "tdt");
  // The last 5 of the 19 scores lie past the vocabulary of 14 and are cut before a token is
  // picked, so the text equals that of the hello model.
  EXPECT_EQ(text_of(engine, 16), "Hello, world.");
  EXPECT_TRUE(capture.contains(vlog::Level::trace, "TDT model detected: splitting 19 logits into vocab(14) + duration"));
  EXPECT_TRUE(capture.contains(vlog::Level::trace, "Logits shape: [1, 1, 1, 19], vocab_size: 14"));
  // 16 frames with blanks plus 4 tokens: one run each.
  EXPECT_EQ(capture.count(vlog::Level::trace, "Running decoder inference..."), 20u);
}

TEST(ParakeetEngine, AtMostTenTokensAreEmittedPerFrame) {
  // This joint never answers the blank and scores the token after the last
  // emitted one, so the targets must carry the last token.
  auto engine = loaded(kDir / "chatter");
  // Without a blank only the cap moves the search on, so one frame gives the ten letters a to j,
  // and a second frame goes on with k.
  EXPECT_EQ(text_of(engine, 1), "abcdefghij");
  auto result = engine.transcribe(samples_for(2));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, "abcdefghijklmnopqrst");
  // Tokens 11 to 20 all belong to frame 1, so the end is 1 * 0.08 + 0.05 = 0.13.
  EXPECT_EQ(*result->segments, (std::vector<se::TimedSegment>{{0.0f, 0.08f + 0.05f, "abcdefghijklmnopqrst"}}));
}

TEST(ParakeetEngine, BadGraphsFailTheCallAndKeepTheModel) {
  struct Case {
    std::string model;
    Kind kind;
    std::string display;
  };
  const std::vector<Case> cases{
      {"no_lengths", Kind::OutputNotFound, "Model output not found: encoded_lengths"},
      {"no_state_input", Kind::InputNotFound, "Model input not found: input_states_2"},
      {"no_state_output", Kind::OutputNotFound, "Model output not found: output_states_2"},
      {"flat_states", Kind::Shape, "Array shape error"},
      {"empty_batch", Kind::Io, "I/O error"},
  };
  // The graphs load without complaint in every row. What is wrong with them is found only when a
  // call looks for it, so the engine stays loaded afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto engine = loaded(kDir / c.model);
    auto result = engine.transcribe(samples_for(16));
    ASSERT_FALSE(result);
    ASSERT_NE(result.error().error(), nullptr);
    EXPECT_EQ(result.error().error()->kind(), c.kind);
    EXPECT_EQ(result.error().display(), c.display);
    EXPECT_TRUE(engine.is_loaded());
  }
  // The display says only "I/O error"; the cause tells that it was the engine that found no result
  // row.
  auto empty = loaded(kDir / "empty_batch");
  auto none = empty.transcribe(samples_for(16));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().error()->cause(), "No transcription result returned");

  // The Shape error keeps its reason as the cause.
  auto flat = loaded(kDir / "flat_states");
  auto result = flat.transcribe(samples_for(16));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().error()->cause().value().find("output_states_2") != std::string::npos)
      << result.error().error()->debug();
}

TEST(ParakeetEngine, FailedLoadsKeepThePreviousModel) {
  ScratchDir dir("broken");
  struct Case {
    std::string name;
    std::function<void(ScratchDir&)> damage;
    Kind kind;
    std::string display;
    std::string cause;  // part of the cause, when it matters
  };
  // The vocabulary rows fail after all three graphs have opened, the graph rows before vocab.txt
  // is read.
  const std::vector<Case> cases{
      {"vocab missing", [](ScratchDir& d) { d.remove("vocab.txt"); }, Kind::Io, "I/O error", "vocab.txt"},
      {"no blank", [](ScratchDir& d) { d.write("vocab.txt", "<unk> 0\n▁a 1\n"); }, Kind::Io, "I/O error",
       "Missing <blk> token in vocabulary"},
      {"vocab not UTF-8", [](ScratchDir& d) { d.write("vocab.txt", "\xff\xfe 0\n<blk> 1\n"); }, Kind::Io,
       "I/O error", "UTF-8"},
      {"encoder missing", [](ScratchDir& d) { d.remove("encoder-model.onnx"); }, Kind::Ort, "ORT error", ""},
      {"joint damaged", [](ScratchDir& d) { d.write("decoder_joint-model.onnx", "not a graph"); }, Kind::Ort,
       "ORT error", ""},
      {"only a quantised preprocessor",
       [](ScratchDir& d) {
         // The preprocessor is loaded without trying a quantised file, so the one put here goes
         // unnoticed and nemo128.onnx is missed.
         d.remove("nemo128.onnx").copy("hello", "nemo128.onnx", "nemo128.int8.onnx");
       },
       Kind::Ort, "ORT error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch("case");
    copy_model(scratch, "hello");
    c.damage(scratch);

    auto engine = loaded(kDir / "story");
    auto failed = engine.load_model(scratch.path());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), c.kind);
    EXPECT_EQ(failed.error().display(), c.display);
    ASSERT_TRUE(failed.error().cause().has_value());
    EXPECT_NE(failed.error().cause()->find(c.cause), std::string::npos) << *failed.error().cause();
    EXPECT_EQ(engine.loaded_model_path(), kDir / "story");
    EXPECT_EQ(text_of(engine, 16), "Pay 3.5 now! ok?");

    // The same directory on an engine with nothing to fall back on: it stays unloaded, and a call
    // gives the plain text with no ParakeetError.
    se::ParakeetEngine fresh;
    ASSERT_FALSE(fresh.load_model(scratch.path()));
    EXPECT_FALSE(fresh.is_loaded());
    auto none = fresh.transcribe(samples_for(1));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().error(), nullptr);
    EXPECT_EQ(none.error().display(), kNotLoaded);
  }
}

TEST(ParakeetEngine, PrefersQuantisedGraphsAndLogsLoadingAndRelease) {
  // The quantised encoder speaks the hello script, the plain one the story.
  ScratchDir dir("quantised");
  copy_model(dir, "story").copy("hello", "encoder-model.onnx", "encoder-model.int8.onnx");
  vlog::Capture capture;
  {
    se::ParakeetEngine engine;
    // Unloading an engine that holds nothing must not log a release.
    engine.unload_model();
    EXPECT_TRUE(capture.records().empty());

    ASSERT_TRUE(engine.load_model(dir.path()));
    EXPECT_EQ(text_of(engine, 16), "Hello, world.");
    // The encoder has a quantised file, the joint has none and the preprocessor is not tried for
    // one, so the three loading lines differ. Blank 13 is the last of the 14 ids.
    const std::vector<std::string> lines{
        "Loading quantized model from encoder-model.int8.onnx...",
        "Model 'encoder-model.int8.onnx' input: name=audio_signal, type=tensor(float) [1, 1, -1]",
        "Quantized model not found, loading regular model from decoder_joint-model.onnx...",
        "Model 'decoder_joint-model.onnx' input: name=input_states_1, type=tensor(float) [2, -1, 3]",
        "Loading model from nemo128.onnx...",
        "Model 'nemo128.onnx' input: name=waveforms, type=tensor(float) [1, -1]",
        "Model 'nemo128.onnx' input: name=waveforms_lens, type=tensor(int64) [1]",
        "Loaded vocabulary with 14 tokens, blank_idx=13",
    };
    for (const auto& line : lines) EXPECT_EQ(capture.count(vlog::Level::info, line), 1u) << line;
    EXPECT_FALSE(capture.contains(vlog::Level::debug, "Dropping ParakeetModel"));

    // Without the quantised file the next load takes the plain one, and the
    // first model goes only once the second is complete.
    dir.remove("encoder-model.int8.onnx");
    ASSERT_TRUE(engine.load_model(dir.path()));
    EXPECT_EQ(text_of(engine, 16), "Pay 3.5 now! ok?");
    EXPECT_EQ(capture.count(vlog::Level::info, "Quantized model not found, loading regular model from encoder-model.onnx..."),
              1u);
    EXPECT_EQ(capture.count(vlog::Level::debug, "Dropping ParakeetModel with 14 vocab tokens"), 1u);
    // Counts alone cannot show an order, so the first drop is located and the vocabularies loaded
    // before it are counted, one from each load.
    const auto records = capture.records();
    const auto drop = std::find_if(records.begin(), records.end(),
                                   [](const auto& r) { return r.message.starts_with("Dropping ParakeetModel"); });
    ASSERT_NE(drop, records.end());
    EXPECT_EQ(drop->target, "vellacor_speech_engines::engines::parakeet");
    EXPECT_EQ(std::count_if(records.begin(), drop, [](const auto& r) { return r.message.starts_with("Loaded vocabulary"); }),
              2);

    ASSERT_TRUE(engine.load_model(kDir / "chatter"));
    se::ParakeetEngine moved(std::move(engine));
    EXPECT_EQ(moved.loaded_model_path(), kDir / "chatter");
    moved.unload_model();
    EXPECT_FALSE(moved.loaded_model_path().has_value());
    EXPECT_EQ(capture.count(vlog::Level::debug, "Dropping ParakeetModel with 27 vocab tokens"), 1u);
    // A second unload finds no model and adds no record.
    const auto before = capture.records().size();
    moved.unload_model();
    EXPECT_EQ(capture.records().size(), before);
    ASSERT_TRUE(moved.load_model(kDir / "hello"));
  }
  // Releasing the engine releases its model.
  EXPECT_EQ(capture.count(vlog::Level::debug, "Dropping ParakeetModel with 14 vocab tokens"), 3u);
}
