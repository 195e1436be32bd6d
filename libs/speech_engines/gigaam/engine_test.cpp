/*
 * Drives the engine through small purpose-built models whose answers reveal what reached them:
 * fixed tokens, the frame count, or the features themselves. The remaining cases check that a
 * failed transcription keeps the model, that a failed load drops it, and that log records appear
 * in the right number and order. `loaded` and `tone` supply the engine and the input, and the
 * expected frame counts follow from the sample counts.
 */
#include "speech_engines/gigaam/engine.hpp"
#include "speech_engines/gigaam/test_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/log.hpp"

namespace se = vellacor::speech_engines;
namespace vlog = vellacor::log;
using Kind = se::EngineError::Kind;

namespace {

using se::gigaam_testing::kDir;
using se::gigaam_testing::read_f32;

// A helper that returns a value cannot use `ASSERT_TRUE`, so a failed load is recorded and the
// unloaded engine is still returned.
se::GigaAMEngine loaded(const std::string& file) {
  se::GigaAMEngine engine;
  auto ok = engine.load_model(kDir / file);
  // `error()` may only be read when the load failed, hence the conditional in the message.
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().display());
  return engine;
}

std::vector<float> tone(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.5f * std::sin(0.3f * static_cast<float>(i));
  return s;
}

}  // namespace

TEST(GigaAMEngine, TranscribesTheModelsTokensWithoutSegments) {
  auto engine = loaded("tokens.onnx");
  auto result = engine.transcribe(tone(16000));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, "Привет, мир.");
  EXPECT_FALSE(result->segments.has_value());
  // Nothing is kept between calls.
  EXPECT_EQ(engine.transcribe(tone(8000)).value().text, "Привет, мир.");
}

TEST(GigaAMEngine, FeatureLengthsCarryTheFrameCountAndShortInputSkipsTheModel) {
  // frames.onnx answers class 100 + T; ids 101, 102, 109 and 199 are
  // "ку", "ну", "ча" and "C".
  auto engine = loaded("frames.onnx");
  // The frame count is (n - 320) / 160 + 1, rounded down. 479 samples still give 1 frame, 480 give
  // 2, 1600 give 9 and 16000 give 99, hence ids 101, 102, 109 and 199; 319 samples give none.
  const std::vector<std::pair<std::size_t, std::string>> cases{
      {0, ""}, {319, ""}, {320, "ку"}, {479, "ку"}, {480, "ну"}, {1600, "ча"}, {16000, "C"}};
  for (const auto& [n, text] : cases) {
    auto result = engine.transcribe(tone(n));
    ASSERT_TRUE(result) << n << ": " << result.error().display();
    EXPECT_EQ(result->text, text) << n;
  }
  // A model that cannot be decoded shows that short input never reaches it.
  auto flat = loaded("flat.onnx");
  EXPECT_EQ(flat.transcribe(tone(319)).value().text, "");
  // One sample more makes a full frame, so the model runs and its output is rejected.
  EXPECT_FALSE(flat.transcribe(tone(320)));
}

TEST(GigaAMEngine, FeaturesReachTheModelBandMajor) {
  // echo.onnx hands the features back transposed, so each frame's best class
  // is its loudest band; decoding the engine's own features the same way
  // must give the same text.
  auto engine = loaded("echo.onnx");
  const auto speech = read_f32(kDir.parent_path() / "gigaam_speech.f32");
  // Computed by the loaded model itself, so window and filterbank are the ones `transcribe` will
  // use.
  const auto mel = engine.model()->log_mel(speech);
  // The features hold all frames of band 0, then of band 1, and so on, while `decode` wants all
  // classes of one frame together. Band 5 of frame 2 therefore goes to index 2 * 64 + 5 = 133.
  std::vector<float> by_frame(mel.values.size());
  for (std::size_t t = 0; t < mel.frames; ++t)
    for (std::size_t m = 0; m < 64; ++m) by_frame[t * 64 + m] = mel.at(m, t);
  // The view only refers to `by_frame`, with one batch and the 64 bands in the place of classes.
  const auto want = se::GigaAMModel::decode({by_frame, 1, mel.frames, 64});
  ASSERT_TRUE(want);
  // Guards against a hollow pass in which both texts are empty or nearly so.
  ASSERT_GT(want->size(), 3u);

  auto result = engine.transcribe(speech);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, *want);
}

TEST(GigaAMEngine, BadOutputsFailTheCallAndKeepTheModel) {
  struct Case {
    std::string file;
    Kind kind;
    std::string prefix;
  };
  // Where the rest of the message is worded elsewhere, only the prefix is compared.
  const std::vector<Case> cases{
      {"flat.onnx", Kind::Shape, "Tensor shape error: expected 3 dimensions [batch, frames, classes], got [1, 9]"},
      {"empty_batch.onnx", Kind::Shape, "Tensor shape error: "},
      {"int_output.onnx", Kind::Ort, "ORT error: the output \"log_probs\" holds int64 values, not float"},
      {"wrong_inputs.onnx", Kind::Ort, "ORT error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto engine = loaded(c.file);
    // 1600 samples give 9 frames, enough for the model to run.
    auto result = engine.transcribe(tone(1600));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_TRUE(result.error().display().starts_with(c.prefix)) << result.error().display();
    EXPECT_TRUE(engine.is_loaded());
    // 100 samples are too short to reach the model, so this succeeds only because the engine still
    // counts as loaded; an unloaded one would return an error.
    EXPECT_EQ(engine.transcribe(tone(100)).value().text, "");
  }
}

TEST(GigaAMEngine, LoadFailuresLeaveTheEngineUnloaded) {
  const auto garbage = std::filesystem::temp_directory_path() / "vellacor-gigaam-garbage.onnx";
  // The stream is a temporary, so the file is written and closed before any case opens it.
  std::ofstream(garbage) << "not an onnx model";
  struct Case {
    std::filesystem::path path;
    Kind kind;
    std::string display_prefix;
  };
  const std::vector<Case> cases{
      {kDir / "missing.onnx", Kind::ModelNotFound, "Model file not found: " + (kDir / "missing.onnx").string()},
      {garbage, Kind::Ort, "ORT error: "},
      {kDir, Kind::Ort, "ORT error: "},  // a directory exists but is no model
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Each case starts with a working model, to show that a failed load does not fall back to the
    // previous one.
    auto engine = loaded("tokens.onnx");
    auto result = engine.load_model(c.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_TRUE(result.error().display().starts_with(c.display_prefix)) << result.error().display();
    EXPECT_FALSE(engine.is_loaded());
    EXPECT_FALSE(engine.loaded_model_path().has_value());
    auto after = engine.transcribe(tone(1600));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), Kind::ModelNotLoaded);
    EXPECT_EQ(after.error().display(), "Model not loaded");
  }
  std::filesystem::remove(garbage);
}

TEST(GigaAMEngine, LogsLoadingUnloadingAndRelease) {
  // Declared outside the inner scope so that it still records what the engines log on destruction.
  vlog::Capture capture;
  const auto path = kDir / "tokens.onnx";
  {
    se::GigaAMEngine engine;
    engine.unload_model();  // nothing loaded: nothing happens
    EXPECT_TRUE(capture.records().empty());

    ASSERT_TRUE(engine.load_model(path));
    EXPECT_EQ(engine.loaded_model_path(), path);
    EXPECT_EQ(capture.count(vlog::Level::info, "Loading GigaAM model from " + path.string() + "..."), 1u);
    EXPECT_EQ(capture.count(vlog::Level::info, "Model input: name=features, type=tensor(float) [-1, 64, -1]"), 1u);
    EXPECT_EQ(capture.count(vlog::Level::info, "Model input: name=feature_lengths, type=tensor(int64) [-1]"), 1u);
    // ONNX Runtime narrows the declared dimensions by shape inference.
    EXPECT_EQ(capture.count(vlog::Level::info, "Model output: name=log_probs, type=tensor(float) [1, 17, 257]"), 1u);
    EXPECT_EQ(capture.count(vlog::Level::info, "Loaded GigaAM model from " + path.string()), 1u);

    // A second load of the same file releases the first model before opening it.
    ASSERT_TRUE(engine.load_model(path));
    // The first load had nothing to release, so only the second one adds this record.
    EXPECT_EQ(capture.count(vlog::Level::debug, "Unloading GigaAM model"), 1u);
    // A model is moved several times while it is opened and stored. The count of one shows that
    // the moved-from objects log nothing when they are destroyed.
    EXPECT_EQ(capture.count(vlog::Level::debug, "Dropping GigaAMModel"), 1u);

    ASSERT_TRUE(engine.transcribe(tone(1600)));
    EXPECT_EQ(capture.count(vlog::Level::debug, "Transcribing 1600 samples (0.10s)"), 1u);
    // (1600 - 320) / 160 + 1 = 9 frames.
    EXPECT_EQ(capture.count(vlog::Level::debug, "Mel spectrogram shape: [64, 9]"), 1u);
    EXPECT_EQ(capture.count(vlog::Level::debug, "Log probs shape: [1, 17, 257]"), 1u);

    // Moving the engine moves the model; only the new owner releases it.
    se::GigaAMEngine moved(std::move(engine));
    EXPECT_TRUE(moved.is_loaded());
  }
  // One record comes from the reload and one from `moved`; the emptied `engine` adds none.
  EXPECT_EQ(capture.count(vlog::Level::debug, "Unloading GigaAM model"), 2u);
  EXPECT_EQ(capture.count(vlog::Level::debug, "Dropping GigaAMModel"), 2u);
  const auto records = capture.records();
  ASSERT_FALSE(records.empty());
  // The engine logs its own message before it resets the pointer, so the model's notice comes
  // last.
  EXPECT_EQ(records.back().message, "Dropping GigaAMModel");
  EXPECT_EQ(records.back().target, "vellacor_speech_engines::engines::gigaam");
}
