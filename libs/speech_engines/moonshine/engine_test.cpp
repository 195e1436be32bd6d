/*
 * Runs the engine against small fixture models whose output is known in advance, and checks the
 * ids, the text, the errors and the log lines. Most tests load a fixture through one helper and
 * feed it a constant-level signal, since these models react to little more than the sign or length
 * of the audio. Token limits are checked twice, as computed numbers and as the count of words that
 * come out. Failure cases are split by when they strike: some models load and fail on
 * transcription, other directories fail to load at all. The last test covers the error type
 * without an engine.
 */
#include "speech_engines/moonshine/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "speech_engines/moonshine/test_fixtures.hpp"

namespace se = vellacor::speech_engines;
namespace vlog = vellacor::log;
using Kind = se::MoonshineError::Kind;
using se::moonshine_testing::kModels;
using se::moonshine_testing::ScratchDir;

namespace {

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failed load the
// caller still gets an engine, but an unloaded one, so its transcriptions report ModelNotLoaded.
se::MoonshineEngine loaded(const std::string& name) {
  se::MoonshineEngine engine;
  auto ok = engine.load_model(kModels / name);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().display());
  return engine;
}

std::vector<float> level(std::size_t n, float value) { return std::vector<float>(n, value); }

// The search resumes one character after each hit, so overlapping matches would count too; "la"
// cannot overlap itself.
std::size_t words(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

}  // namespace

TEST(MoonshineEngine, TranscribesThroughTheCacheWithoutSegments) {
  auto engine = loaded("script");
  EXPECT_EQ(engine.variant(), se::MoonshineVariant::Base);
  // The script only comes out right when the decoder cache is fed back, the
  // first step skips the cached branch and the encoder entries of the first
  // step are kept; the sign of the audio picks the first word.
  auto result = engine.transcribe(level(16000, 0.25f));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, "Hello world!");
  EXPECT_FALSE(result->segments.has_value());
  // Runs on the same engine, so it also starts from whatever state the first transcription left
  // behind.
  auto second = engine.transcribe(level(8000, -0.25f));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->text, "Goodbye world!");

  // Calls the model directly to see the ids. The leading 1 is there before any step runs and the
  // final 2 is the end token, so the script takes four steps (5, 6, 4, 2) and stops short of the
  // limit of 6.
  auto tokens = engine.model()->generate(level(16000, 0.25f), 6);
  ASSERT_TRUE(tokens) << tokens.error().display();
  EXPECT_EQ(*tokens, (std::vector<std::int64_t>{1, 5, 6, 4, 2}));
  // A shorter limit cuts the script without an end token.
  EXPECT_EQ(engine.model()->generate(level(16000, 0.25f), 2).value(), (std::vector<std::int64_t>{1, 5, 6}));
  // With no steps allowed, only the starting id remains: the limit counts generated ids, not that
  // one.
  EXPECT_EQ(engine.model()->generate(level(16000, 0.25f), 0).value(), (std::vector<std::int64_t>{1}));
}

TEST(MoonshineEngine, DurationBoundsAndTokenLimit) {
  // The endless decoder ties ids 5 and 9 at every step: the later id wins,
  // and every step up to the limit yields one "la".
  auto engine = loaded("endless");
  struct Case {
    std::size_t samples;
    std::size_t max_length;
  };
  // The first and last cases are the accepted bounds: 1600 samples are 0.1 s, and 0.1 x 6 = 0.6
  // rounds up to 1; 1024000 samples are 64 s, and 64 x 6 = 384. The middle pair shows one extra
  // sample raising the limit from 6 to 7.
  for (const Case c : {Case{1600, 1}, Case{16000, 6}, Case{16001, 7}, Case{1024000, 384}}) {
    EXPECT_EQ(se::MoonshineEngine::max_length(c.samples, se::MoonshineVariant::Base), c.max_length) << c.samples;
    auto result = engine.transcribe(level(c.samples, 0.1f));
    ASSERT_TRUE(result) << c.samples << ": " << result.error().display();
    EXPECT_EQ(words(result->text, "la"), c.max_length) << c.samples;
  }
  auto tokens = engine.model()->generate(level(16000, 0.1f), 6);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(*tokens, (std::vector<std::int64_t>{1, 9, 9, 9, 9, 9, 9}));

  struct Bad {
    std::size_t samples;
    std::string message;
  };
  // The last two lie one sample outside the bounds, and their messages round to the bound itself:
  // 1599 samples are 0.0999375 s, shown as 0.10, and 1024001 are 64.0000625 s, shown as 64.00.
  for (const auto& b : {Bad{0, "0.00"}, Bad{1599, "0.10"}, Bad{1024001, "64.00"}}) {
    auto result = engine.transcribe(level(b.samples, 0.1f));
    ASSERT_FALSE(result) << b.samples;
    EXPECT_EQ(result.error().kind(), Kind::AudioDuration);
    EXPECT_EQ(result.error().display(), "Audio duration must be between 0.1s and 64s, got " + b.message + "s");
  }
  // A failed generation leaves the model usable.
  EXPECT_TRUE(engine.transcribe(level(1600, 0.1f)));
}

TEST(MoonshineEngine, RatesAndShapesOfTheVariants) {
  using V = se::MoonshineVariant;
  struct Row {
    V variant;
    const char* name;
    float rate;
    std::size_t layers;
    std::size_t head;
  };
  // Loading configures Base, so the tables for the other variants are checked directly instead of
  // through an engine. The rates are small whole numbers, which a float holds exactly, so plain
  // equality works.
  for (const auto& r : {Row{V::Tiny, "Tiny", 6, 6, 36}, Row{V::TinyAr, "TinyAr", 13, 6, 36},
                        Row{V::TinyUk, "TinyUk", 8, 6, 36}, Row{V::TinyVi, "TinyVi", 13, 6, 36},
                        Row{V::Base, "Base", 6, 8, 52}, Row{V::BaseEs, "BaseEs", 6, 8, 52}}) {
    EXPECT_EQ(se::moonshine_variant_name(r.variant), r.name);
    EXPECT_EQ(se::moonshine_tokens_per_second(r.variant), r.rate) << r.name;
    EXPECT_EQ(se::moonshine_decoder_layers(r.variant), r.layers) << r.name;
    EXPECT_EQ(se::moonshine_head_size(r.variant), r.head) << r.name;
  }
  // An engine that has loaded nothing reports Tiny, which does not predict the variant a load will
  // set.
  EXPECT_EQ(se::MoonshineEngine().variant(), V::Tiny);
}

// These models open without error, as the helper expects; the fault shows up only when they are
// run.
TEST(MoonshineEngine, ModelsThatCannotBeDecoded) {
  struct Case {
    const char* model;
    Kind kind;
    std::string display;
  };
  // The last two texts are only prefixes, because what follows is the wrapped error's own wording.
  const std::vector<Case> cases{
      {"no_hidden", Kind::OutputNotFound, "Model output not found: last_hidden_state"},
      {"no_logits", Kind::OutputNotFound, "Model output not found: logits"},
      {"int_cache", Kind::Ort, "ORT error: "},
      {"flat", Kind::Shape, "Tensor shape error: "},
  };
  for (const auto& c : cases) {
    auto engine = loaded(c.model);
    auto result = engine.transcribe(level(16000, 0.1f));
    ASSERT_FALSE(result) << c.model;
    EXPECT_EQ(result.error().kind(), c.kind) << c.model;
    EXPECT_TRUE(result.error().display().starts_with(c.display)) << c.model << ": " << result.error().display();
    // A transcription error does not unload the model, unlike a failed load.
    EXPECT_TRUE(engine.is_loaded()) << c.model;
  }
  // An empty score row ends at once.
  auto empty = loaded("empty_row");
  EXPECT_EQ(empty.model()->generate(level(16000, 0.1f), 6).value(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(empty.transcribe(level(16000, 0.1f)).value().text, "");
}

TEST(MoonshineEngine, LoadFailuresLeaveTheEngineUnloaded) {
  ScratchDir scratch;
  se::MoonshineEngine engine;
  auto not_loaded = engine.transcribe(level(16000, 0.1f));
  ASSERT_FALSE(not_loaded);
  EXPECT_EQ(not_loaded.error().kind(), Kind::ModelNotLoaded);
  EXPECT_EQ(not_loaded.error().display(), "Model not loaded");

  const auto no_decoder = scratch.copy_model("endless");
  std::filesystem::remove(no_decoder / "decoder_model_merged.onnx");
  const auto no_encoder = scratch.copy_model("script");
  std::filesystem::remove(no_encoder / "encoder_model.onnx");
  // The directory moves here, so the cases below build its path from the scratch root instead of
  // using the variable.
  std::filesystem::rename(no_encoder, scratch.path() / "no_encoder");
  const auto no_tokenizer = scratch.path() / "no_tokenizer";
  std::filesystem::copy(kModels / "endless", no_tokenizer, std::filesystem::copy_options::recursive);
  std::filesystem::remove(no_tokenizer / "tokenizer.json");
  // The decoder file is present and passes the existence check; the failure comes when its session
  // is opened, after the encoder's has already succeeded.
  const auto damaged = scratch.path() / "damaged";
  std::filesystem::copy(kModels / "endless", damaged, std::filesystem::copy_options::recursive);
  scratch.write("damaged/decoder_model_merged.onnx", "not a model");
  // Both sessions open here, so the load gets as far as the tokenizer before it fails.
  const auto bad_json = scratch.path() / "bad_json";
  std::filesystem::copy(kModels / "endless", bad_json, std::filesystem::copy_options::recursive);
  scratch.write("bad_json/tokenizer.json", "{\"model\":");

  struct Case {
    std::filesystem::path dir;
    Kind kind;
    std::string display;
  };
  const std::vector<Case> cases{
      {no_decoder, Kind::ModelNotFound, "Model file not found: " + (no_decoder / "decoder_model_merged.onnx").string()},
      {scratch.path() / "no_encoder", Kind::ModelNotFound,
       "Model file not found: " + (scratch.path() / "no_encoder" / "encoder_model.onnx").string()},
      {no_tokenizer, Kind::TokenizerNotFound, "Tokenizer file not found: " + (no_tokenizer / "tokenizer.json").string()},
      {damaged, Kind::Ort, "ORT error: "},
      {bad_json, Kind::Tokenization, "Tokenization error: Failed to parse tokenizer JSON: "},
  };
  for (const auto& c : cases) {
    // Each failure follows a good load, which it must undo.
    ASSERT_TRUE(engine.load_model(kModels / "script"));
    ASSERT_TRUE(engine.is_loaded());
    auto result = engine.load_model(c.dir);
    ASSERT_FALSE(result) << c.dir;
    EXPECT_EQ(result.error().kind(), c.kind) << c.dir;
    EXPECT_TRUE(result.error().display().starts_with(c.display)) << result.error().display();
    EXPECT_FALSE(engine.is_loaded()) << c.dir;
    EXPECT_EQ(engine.transcribe(level(16000, 0.1f)).error().kind(), Kind::ModelNotLoaded);
  }
}

TEST(MoonshineEngine, LogsOfLoadTranscriptionAndRelease) {
  // Declared outside the engine's scope so that it is still recording when the engine is
  // destroyed.
  vlog::Capture capture;
  const auto dir = kModels / "script";
  {
    se::MoonshineEngine engine;
    // Unloading an empty engine must leave no record.
    engine.unload_model();
    EXPECT_TRUE(capture.records().empty());
    ASSERT_TRUE(engine.load_model(dir));
    EXPECT_EQ(capture.count(vlog::Level::info, "Loading Moonshine encoder from " + (dir / "encoder_model.onnx").string() + "..."), 1u);
    EXPECT_EQ(capture.count(vlog::Level::info, "Loading Moonshine decoder from " + (dir / "decoder_model_merged.onnx").string() + "..."), 1u);
    EXPECT_EQ(capture.count(vlog::Level::info, "Model input: name=input_values, type=tensor(float) [1, -1]"), 1u);
    EXPECT_EQ(capture.count(vlog::Level::debug, "Encoder inputs: [\"input_values\"]"), 1u);
    // The expected text stops after the first cache input, without a closing bracket, so the names
    // after it are not fixed by this test.
    EXPECT_EQ(capture.count(vlog::Level::debug,
                            "Decoder inputs: [\"input_ids\", \"encoder_hidden_states\", \"use_cache_branch\", "
                            "\"encoder_attention_mask\", \"past_key_values.0.decoder.key\""),
              1u);
    EXPECT_EQ(capture.count(vlog::Level::info, "Loaded Moonshine Base model from " + dir.string()), 1u);
    ASSERT_TRUE(engine.transcribe(level(16001, 0.2f)));
    EXPECT_EQ(capture.count(vlog::Level::debug, "Transcribing 16001 samples (1.0000625s), max_length=7"), 1u);
    ASSERT_TRUE(engine.load_model(dir));  // the first model goes before the second opens
    // Each release leaves two records, one from the engine and one from the model it destroys.
    EXPECT_EQ(capture.count(vlog::Level::debug, "Unloading Moonshine model"), 1u);
    EXPECT_EQ(capture.count(vlog::Level::debug, "Dropping MoonshineModel (Base)"), 1u);
  }
  // Leaving the scope destroyed the engine and with it the second model, adding one of each
  // record.
  EXPECT_EQ(capture.count(vlog::Level::debug, "Unloading Moonshine model"), 2u);
  EXPECT_EQ(capture.count(vlog::Level::debug, "Dropping MoonshineModel (Base)"), 2u);
}

TEST(MoonshineError, RenderingsAndCauses) {
  // The code 7 appears in neither the display text nor the cause.
  const auto ort = se::MoonshineError::ort({7, "bad graph"});
  EXPECT_EQ(ort.display(), "ORT error: bad graph");
  EXPECT_EQ(ort.cause(), "bad graph");
  EXPECT_EQ(se::MoonshineError::io("denied").display(), "I/O error: denied");
  EXPECT_EQ(se::MoonshineError::invalid_state("x").display(), "Invalid state: x");
  EXPECT_EQ(se::MoonshineError::output_not_found("logits").debug(), "OutputNotFound(\"logits\")");
  // A path is the error's own payload, not the text of a wrapped error, so there is no cause.
  EXPECT_FALSE(se::MoonshineError::model_not_found("/m").cause().has_value());
  EXPECT_EQ(se::MoonshineError::audio_duration(0.0999375f).display(),
            "Audio duration must be between 0.1s and 64s, got 0.10s");
}
