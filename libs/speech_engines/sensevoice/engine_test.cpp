#include "speech_engines/sensevoice/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/log.hpp"
#include "speech_engines/sensevoice/test_fixtures.hpp"

namespace se = vellacor::speech_engines;
namespace vlog = vellacor::log;
using Kind = se::SenseVoiceError::Kind;
using Lang = se::SenseVoiceLanguage;
using se::sense_voice_testing::kDir;
using se::sense_voice_testing::TempDir;

namespace {

// A model directory holding `model` as model.onnx and the token table.
struct ModelDir {
  // By default the model is stored as model.onnx, so these loads take the fallback path; the token
  // table is stored as tokens.txt whatever its source name.
  explicit ModelDir(const std::string& model, const std::string& tokens = "tokens.txt",
                    const std::string& as = "model.onnx") {
    dir.add(model, as);
    dir.add(tokens, "tokens.txt");
  }
  const std::filesystem::path& path() const { return dir.path(); }
  TempDir dir;
};

// Uses EXPECT because a fatal ASSERT cannot return from a function with a result. After a failed
// load the caller still gets an engine, only an unloaded one.
se::SenseVoiceEngine loaded(const ModelDir& dir) {
  se::SenseVoiceEngine engine;
  auto ok = engine.load_model(dir.path());
  // The error may only be read when the load failed, hence the conditional.
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().display());
  return engine;
}

// Silence gives the same features everywhere, so the stand-in models' CMVN
// probe shows whether the normalisation vectors were applied.
std::vector<float> silence(std::size_t n) { return std::vector<float>(n, 0.0f); }

// A sine of amplitude 0.5 at 0.3 radians per sample, about 764 Hz at 16 kHz, for tests where the
// features need not be uniform.
std::vector<float> tone(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.5f * std::sin(0.3f * static_cast<float>(i));
  return s;
}

}  // namespace

TEST(SenseVoiceEngine, TranscribesWithTheChosenLanguageAndNormalisation) {
  // The stand-in answers its language and text-normalisation inputs as
  // tokens, so each case shows which ids reached it.
  ModelDir dir("normal.onnx");
  auto engine = loaded(dir);
  struct Case {
    se::SenseVoiceParams params;
    std::string text;
  };
  // The first word echoes the language, the second the normalisation choice, and the third shows
  // that the feature vectors were applied. The last token has no word mark, so it joins the word
  // before it without a space.
  const std::vector<Case> cases{
      {{Lang::English, true}, "en itn normalised's"},  {{Lang::Chinese, false}, "zh plain normalised's"},
      {{Lang::Auto, true}, "auto itn normalised's"},   {{Lang::Japanese, true}, "ja itn normalised's"},
      {{Lang::Korean, false}, "ko plain normalised's"}, {{Lang::Cantonese, true}, "yue itn normalised's"},
  };
  for (const auto& c : cases) {
    auto result = engine.transcribe(silence(16000), c.params);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->text, c.text);
  }

  // One segment per token after the tags, word marks kept; tokens start at
  // frames 4, 7, 8 and 9, i.e. 0, 3, 4 and 5 rows of 60 ms after the tags.
  auto result = engine.transcribe(silence(16000), {Lang::English, true});
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->segments.has_value());
  // Each end equals the next start. The last token has no successor, so its end is its start plus
  // 0.06 s: 0.30 becomes 0.36.
  const std::vector<se::TimedSegment> want{{0.0f, 0.18f, "\u2581en"},
                                           {0.18f, 0.24f, "\u2581itn"},
                                           {0.24f, 0.3f, "\u2581normalised"},
                                           {0.3f, 0.36f, "'s"}};
  // A fatal check, since the loop below indexes the segments by the expected count.
  ASSERT_EQ(result->segments->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_FLOAT_EQ((*result->segments)[i].start, want[i].start) << i;
    EXPECT_FLOAT_EQ((*result->segments)[i].end, want[i].end) << i;
    EXPECT_EQ((*result->segments)[i].text, want[i].text) << i;
  }
}

TEST(SenseVoiceEngine, DecodesRowsPlusFourFramesAndSkipsTheModelForShortInput) {
  // The stand-in answers R + 4 frames; the language token only comes out
  // right when "x_length" equals R.
  ModelDir dir("normal.onnx");
  auto engine = loaded(dir);
  // One row needs 1360 samples and each further 960 (60 ms) adds another. With 3280 samples R is
  // 3, giving frames 0 to 6, so the token at frame 7 is missing; 4240 gives R = 4 and frames 0 to
  // 7, which adds "itn"; 5200 reaches frame 8 and adds "normalised". The final token at frame 9
  // would need a sixth row.
  const std::vector<std::pair<std::size_t, std::string>> cases{
      {0, ""}, {1359, ""}, {1360, "en"}, {2320, "en"}, {3280, "en"}, {4240, "en itn"}, {5200, "en itn normalised"}};
  for (const auto& [n, text] : cases) {
    auto result = engine.transcribe(silence(n), {Lang::English, true});
    ASSERT_TRUE(result) << n << ": " << result.error().display();
    EXPECT_EQ(result->text, text) << n;
    // Empty text must come with unset segments, not with an empty list.
    EXPECT_EQ(result->segments.has_value(), !text.empty()) << n;
  }
  // A model that cannot be decoded shows that short input never reaches it.
  ModelDir flat_dir("flat.onnx");
  auto flat = loaded(flat_dir);
  // Comparing with a default result covers both the empty text and the unset segments. One more
  // sample, in the next check, completes a row and runs into the model's bad output.
  EXPECT_EQ(flat.transcribe(tone(1359), {}).value(), se::TranscriptionResult{});
  EXPECT_FALSE(flat.transcribe(tone(1360), {}));
}

TEST(SenseVoiceEngine, NormalisationVectorsAndNanoModels) {
  ModelDir plain_dir("no_cmvn.onnx");
  auto plain = loaded(plain_dir);
  EXPECT_EQ(plain.transcribe(silence(16000), {Lang::English, true}).value().text, "en itn raw's");

  // The Nano stand-in carries normalisation vectors, language keys and an
  // unreadable "with_itn" that must all be ignored; its tokens are base64.
  ModelDir nano_dir("nano.onnx", "nano_tokens.txt");
  auto nano = loaded(nano_dir);
  ASSERT_TRUE(nano.model()->is_nano());
  EXPECT_TRUE(nano.model()->language_ids().empty());
  EXPECT_TRUE(nano.model()->neg_mean().empty());
  // The default id survives because the unreadable metadata entry is skipped for a Nano model; in
  // other models a malformed number fails the load.
  EXPECT_EQ(nano.model()->with_itn(), 14);
  // Two different languages must give the same text, which shows that the choice has no effect on
  // a Nano model.
  for (auto lang : {Lang::Auto, Lang::Korean}) {
    auto result = nano.transcribe(silence(16000), {lang, false});
    ASSERT_TRUE(result) << result.error().display();
    // Only tokens with a word mark start a new word, so "@@" sticks to the word before it.
    EXPECT_EQ(result->text, "你好 世界@@ raw");
    ASSERT_TRUE(result->segments.has_value());
    // No tags: times count from frame 0 (frames 0, 2, 3 and 5).
    const std::vector<float> starts{0.0f, 0.12f, 0.18f, 0.3f};
    ASSERT_EQ(result->segments->size(), starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_FLOAT_EQ((*result->segments)[i].start, starts[i]);
    EXPECT_EQ((*result->segments)[0].text, "\u2581你好");
    EXPECT_EQ((*result->segments)[2].text, "@@");
  }
}

// Once a model carries language keys of its own, they are the whole table: a language without a
// key is an error and does not fall back to a default id.
TEST(SenseVoiceEngine, LanguageKeysOfTheModelReplaceTheDefaults) {
  ModelDir dir("partial_lang.onnx");
  auto engine = loaded(dir);
  EXPECT_EQ(engine.transcribe(silence(16000), {Lang::English, true}).value().text, "six itn raw's");
  EXPECT_EQ(engine.transcribe(silence(16000), {Lang::Chinese, false}).value().text, "five plain raw's");
  for (auto [lang, code] : {std::pair{Lang::Japanese, "ja"}, std::pair{Lang::Auto, "auto"}}) {
    auto result = engine.transcribe(silence(16000), {lang, true});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::UnknownLanguage);
    EXPECT_EQ(result.error().display(), std::string("Unknown language: ") + code);
  }
  // Too little audio never gets as far as the language.
  EXPECT_TRUE(engine.transcribe(silence(100), {Lang::Japanese, true}));
  // The unknown languages failed only their own calls; the model is still there.
  EXPECT_TRUE(engine.is_loaded());
}

// Each case first loads a good model and then a bad directory into the same engine, so the checks
// also prove that the earlier model and its path are gone.
TEST(SenseVoiceEngine, LoadFailuresLeaveTheEngineUnloaded) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;
    Kind kind;
    std::string display;  // a prefix when it ends with ": "
  };
  // The text {dir} stands for the temporary directory, whose path is known only at run time. The
  // cases run from missing files through unreadable content to bad metadata, and each names the
  // error kind as well as the message.
  const std::vector<Case> cases{
      {"empty directory", [](const TempDir&) {}, Kind::ModelNotFound, "Model file not found: {dir}/model.onnx"},
      {"no tokens", [](const TempDir& d) { d.add("normal.onnx", "model.onnx"); }, Kind::TokensNotFound,
       "Tokens file not found: {dir}/tokens.txt"},
      {"damaged model",
       [](const TempDir& d) {
         // The file exists, so the load passes the presence checks and fails only when the model
         // is opened.
         d.write("model.onnx", "not an onnx model");
         d.add("tokens.txt", "tokens.txt");
       },
       Kind::Ort, "ORT error: "},
      {"tokens not UTF-8",
       [](const TempDir& d) {
         d.add("normal.onnx", "model.onnx");
         // The byte c3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte, so the
         // second line is invalid.
         d.write("tokens.txt", "a 1\n\xc3\x28 2\n");
       },
       Kind::Io, "I/O error: stream did not contain valid UTF-8"},
      {"no vocab_size",
       [](const TempDir& d) {
         d.add("no_vocab.onnx", "model.onnx");
         d.add("tokens.txt", "tokens.txt");
       },
       Kind::Metadata, "Metadata error: Missing required metadata key: vocab_size"},
      {"spaced lfr_window_size",
       [](const TempDir& d) {
         d.add("spaced_lfr.onnx", "model.onnx");
         d.add("tokens.txt", "tokens.txt");
       },
       Kind::Metadata, "Metadata error: Failed to parse 'lfr_window_size': invalid digit found in string"},
      {"two commas in neg_mean",
       [](const TempDir& d) {
         // Two commas in a row leave an empty item, which must be reported rather than skipped.
         d.add("double_comma.onnx", "model.onnx");
         d.add("tokens.txt", "tokens.txt");
       },
       Kind::Metadata, "Metadata error: Failed to parse float in 'neg_mean': cannot parse float from empty string"},
      {"blank_id not a number",
       [](const TempDir& d) {
         d.add("bad_blank.onnx", "model.onnx");
         d.add("tokens.txt", "tokens.txt");
       },
       Kind::Metadata, "Metadata error: Failed to parse 'blank_id': invalid digit found in string"},
      {"shift beyond 32 bits",
       [](const TempDir& d) {
         // The value consists of valid digits but does not fit, so it needs a different message
         // from the one for text that is not a number.
         d.add("big_shift.onnx", "model.onnx");
         d.add("tokens.txt", "tokens.txt");
       },
       Kind::Metadata, "Metadata error: Failed to parse 'lfr_window_shift': number too large to fit in target type"},
  };
  ModelDir good("normal.onnx");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    std::string display = c.display;
    // The 5 is the length of the placeholder; messages without it stay as they are.
    if (auto at = display.find("{dir}"); at != std::string::npos) display.replace(at, 5, dir.path().string());

    auto engine = loaded(good);
    auto result = engine.load_model(dir.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    // A message listed only up to its colon is compared as a prefix, because the rest is worded by
    // ONNX Runtime.
    if (display.ends_with(": ")) {
      EXPECT_TRUE(result.error().display().starts_with(display)) << result.error().display();
    } else {
      EXPECT_EQ(result.error().display(), display);
    }
    EXPECT_FALSE(engine.is_loaded());
    EXPECT_FALSE(engine.loaded_model_path().has_value());
    // A call after the failed load must be refused, not answered by the model loaded before it.
    auto after = engine.transcribe(silence(16000), {});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), Kind::ModelNotLoaded);
    EXPECT_EQ(after.error().display(), "Model not loaded");
  }
}

TEST(SenseVoiceEngine, PrefersTheQuantisedFile) {
  vlog::Capture capture;
  TempDir dir;
  dir.add("normal.onnx", "model.int8.onnx");
  dir.add("no_cmvn.onnx", "model.onnx");
  dir.add("tokens.txt", "tokens.txt");
  se::SenseVoiceEngine engine;
  ASSERT_TRUE(engine.load_model(dir.path()));
  EXPECT_EQ(engine.transcribe(silence(16000), {Lang::English, true}).value().text, "en itn normalised's");
  EXPECT_FALSE(capture.contains(vlog::Level::warn, "Quantized model not found"));

  // With the preferred file gone, loading the same directory again has to fall back.
  std::filesystem::remove(dir.path() / "model.int8.onnx");
  ASSERT_TRUE(engine.load_model(dir.path()));
  EXPECT_EQ(engine.transcribe(silence(16000), {Lang::English, true}).value().text, "en itn raw's");
  // The capture spans both loads, so a count of one means that only the second load warned.
  EXPECT_EQ(capture.count(vlog::Level::warn, "Quantized model not found, falling back to model.onnx"), 1u);
}

// These models open without complaint and show their defect only when audio reaches them, so the
// error belongs to the call and the engine keeps its model.
TEST(SenseVoiceEngine, MalformedModelsFailTheCallAndStayLoaded) {
  struct Case {
    std::string file;
    Kind kind;
    std::string prefix;
  };
  // One second of audio gives 16 rows, since 1360 + 15 * 960 = 15760 samples fit into 16000. With
  // the four extra frames that makes the 20 frames to decode. The 560 values are 7 stacked frames
  // of 80 bands each.
  const std::vector<Case> cases{
      {"flat.onnx", Kind::Shape, "Tensor shape error: expected 3 dimensions [batch, frames, classes], got [1, 20]"},
      {"short_logits.onnx", Kind::Shape, "Tensor shape error: the logits have 19 frames, fewer than the 20 to decode"},
      {"batch2.onnx", Kind::Shape, "Tensor shape error: expected one batch entry in the logits, got 2"},
      {"int_output.onnx", Kind::Ort, "ORT error: the output \"logits\" holds int64 values, not float"},
      {"few_inputs.onnx", Kind::Ort, "ORT error: the model has 1 inputs"},
      {"zero_shift.onnx", Kind::Metadata, "Metadata error: 'lfr_window_shift' must be at least 1, not 0"},
      {"short_cmvn.onnx", Kind::Metadata, "Metadata error: 'neg_mean' and 'inv_stddev' need 560 values each"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ModelDir dir(c.file);
    // The helper's own check confirms that the load succeeds, so the failure below can only come
    // from the transcription.
    auto engine = loaded(dir);
    auto result = engine.transcribe(tone(16000), {Lang::English, true});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_TRUE(result.error().display().starts_with(c.prefix)) << result.error().display();
    EXPECT_TRUE(engine.is_loaded());
  }
}

TEST(SenseVoiceEngine, LogsLoadingTranscriptionUnloadingAndRelease) {
  // Must exist before the first engine call; the counts below cover everything logged since this
  // point, so adding a load or a transcription changes them.
  vlog::Capture capture;
  ModelDir dir("normal.onnx");
  const auto model_file = (dir.path() / "model.onnx").string();
  {
    // The inner scope makes the engines go away before the final counts are taken.
    se::SenseVoiceEngine engine;
    engine.unload_model();  // nothing loaded: nothing happens
    EXPECT_TRUE(capture.records().empty());

    ASSERT_TRUE(engine.load_model(dir.path()));
    EXPECT_EQ(engine.loaded_model_path(), dir.path());
    EXPECT_EQ(capture.count(vlog::Level::info, "Loading SenseVoice model from \"" + model_file + "\"..."), 1u);
    EXPECT_EQ(capture.count(vlog::Level::info, "Model input: name=x, type=tensor(float) [1, -1, 560]"), 1u);
    EXPECT_EQ(capture.count(vlog::Level::info, "Model input: name=text_norm, type=tensor(int32) [1]"), 1u);
    EXPECT_TRUE(capture.contains(vlog::Level::info, "Model output: name=logits, type=tensor(float) ["));
    EXPECT_EQ(capture.count(vlog::Level::debug, "Model inputs: [\"x\", \"x_length\", \"language\", \"text_norm\"]"), 1u);
    EXPECT_EQ(capture.count(vlog::Level::info,
                            "Model metadata: vocab_size=64, lfr_window_size=7, lfr_window_shift=6, is_nano=false"),
              1u);
    EXPECT_EQ(capture.count(vlog::Level::info, "Loaded 19 tokens from \"" + (dir.path() / "tokens.txt").string() + "\""),
              1u);
    EXPECT_EQ(capture.count(vlog::Level::info, "Loaded SenseVoice model from \"" + dir.path().string() + "\""), 1u);

    // A second load releases the first model before opening the file again.
    ASSERT_TRUE(engine.load_model(dir.path()));
    // Only the second load had a model to release; the first found the engine empty and logged
    // nothing.
    EXPECT_EQ(capture.count(vlog::Level::debug, "Unloading SenseVoice model"), 1u);
    EXPECT_EQ(capture.count(vlog::Level::debug, "Dropping SenseVoiceModel"), 1u);

    ASSERT_TRUE(engine.transcribe(silence(1600), {Lang::Cantonese, false}));
    EXPECT_EQ(capture.count(vlog::Level::debug, "Transcribing 1600 samples (0.10s), language=Cantonese, use_itn=false"),
              1u);
    EXPECT_EQ(capture.count(vlog::Level::debug, "FBANK features: [8, 80]"), 1u);
    EXPECT_EQ(capture.count(vlog::Level::debug, "After LFR: [1, 560]"), 1u);
    EXPECT_EQ(capture.count(vlog::Level::debug, "Logits shape: [1, 5, 64]"), 1u);

    // Moving the engine moves the model; only the new owner releases it.
    se::SenseVoiceEngine moved(std::move(engine));
    // Reading the source after the move is well defined here, because the move constructor leaves
    // it empty.
    EXPECT_TRUE(moved.is_loaded());
    EXPECT_FALSE(engine.is_loaded());
  }
  // One release came from the second load and one from the end of the scope. The moved-from engine
  // adds none.
  EXPECT_EQ(capture.count(vlog::Level::debug, "Unloading SenseVoice model"), 2u);
  EXPECT_EQ(capture.count(vlog::Level::debug, "Dropping SenseVoiceModel"), 2u);
  const auto records = capture.records();
  ASSERT_FALSE(records.empty());
  // The engine logs the unloading first and the model logs its own end afterwards, so this message
  // must come last.
  EXPECT_EQ(records.back().message, "Dropping SenseVoiceModel");

  // Nano models say so.
  ModelDir nano("nano.onnx", "nano_tokens.txt");
  se::SenseVoiceEngine engine;
  // The capture is still running, but the Nano messages did not occur earlier, so their checks are
  // not disturbed.
  ASSERT_TRUE(engine.load_model(nano.path()));
  EXPECT_TRUE(capture.contains(vlog::Level::info, "is_nano=true"));
  EXPECT_EQ(capture.count(vlog::Level::info, "FunASR Nano model detected, applying base64 decode to tokens"), 1u);
}

// Checks the table in both directions, so a row out of step with the enum would show up as a wrong
// code or name.
TEST(SenseVoiceEngine, LanguageCodesAndNames) {
  const std::vector<std::tuple<Lang, std::string, std::string>> cases{
      {Lang::Auto, "auto", "Auto"},         {Lang::Chinese, "zh", "Chinese"}, {Lang::English, "en", "English"},
      {Lang::Japanese, "ja", "Japanese"},   {Lang::Korean, "ko", "Korean"},   {Lang::Cantonese, "yue", "Cantonese"}};
  for (const auto& [lang, code, name] : cases) {
    EXPECT_EQ(se::sense_voice_language_code(lang), code);
    EXPECT_EQ(se::sense_voice_language_name(lang), name);
    EXPECT_EQ(se::sense_voice_language_from_code(code), lang);
  }
  // Neither an unsupported language nor a longer tag starting with a known code is accepted.
  EXPECT_FALSE(se::sense_voice_language_from_code("de"));
  EXPECT_FALSE(se::sense_voice_language_from_code("zh-Hans"));
}
