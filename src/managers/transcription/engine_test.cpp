/*
 * Covers how speech engines are configured, loaded and run through one interface. The parameter
 * tests need no model: they turn settings into option structs, prompts and language codes and
 * compare these with tables. The load tests each begin with a model that is absent or unreadable;
 * all but Whisper's then load a working one, check its type and its text, and provoke one failing
 * run. Errors are compared together with their prefixes, so a changed label or a changed engine
 * message shows up here.
 */
#include "managers/transcription/engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <fstream>
#include <unistd.h>

#include "core/log.hpp"
#include "settings/defaults.hpp"

using namespace vellacor;
using namespace vellacor::transcription;
using model::EngineType;

TEST(TranscriptionEngineParams, WhisperOptionsFollowTheSettings) {
  // An unset want_language means that no language is given; it is a different result from the
  // empty string, which the last row expects to come through untouched. An unset want_prompt
  // likewise means no prompt at all, not an empty one.
  struct Case {
    std::string language;
    std::vector<std::string> words;
    bool translate;
    std::optional<std::string> want_language;
    std::optional<std::string> want_prompt;
  };
  // The words "" and "x" give ", x": an empty word is not dropped, and its separator still counts
  // as part of the prompt.
  const std::vector<Case> cases{
      {"auto", {}, false, std::nullopt, std::nullopt},
      {"zh-Hans", {"Quorvix"}, false, "zh", "Quorvix"},
      {"zh-Hant", {"Quorvix", "New York"}, true, "zh", "Quorvix, New York"},
      {"yue", {}, false, "yue", std::nullopt},
      {"de", {"", "x"}, false, "de", ", x"},
      {"", {}, false, "", std::nullopt},  // passed on as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // Built anew for each row, so the words or the translate flag of one case cannot carry over
    // into the next.
    auto s = settings::default_app_settings();
    s.selected_language = c.language;
    s.custom_words = c.words;
    s.translate_to_english = c.translate;
    const auto p = whisper_params_for(s);
    EXPECT_EQ(p.language, c.want_language);
    EXPECT_EQ(p.initial_prompt, c.want_prompt);
    EXPECT_EQ(p.translate, c.translate);
    // The four flags are joined with ||, so a single one switched on is enough to fail the check.
    EXPECT_FALSE(p.print_special || p.print_progress || p.print_realtime || p.print_timestamps);
    EXPECT_TRUE(p.suppress_blank);
    EXPECT_TRUE(p.suppress_non_speech_tokens);
    EXPECT_FLOAT_EQ(p.no_speech_thold, 0.2f);
  }
}

TEST(TranscriptionEngineParams, WhisperPromptKeepsTheLastWholeWordsThatFit) {
  // Has to exist before the first call below, because the counts further down rely on the warnings
  // of every cut list in this test.
  log::Capture logs;
  std::vector<std::string> many;
  // The words that survive the cut have five digits, so each takes 9 bytes plus 2 for its
  // separator. 81 of them need 81 * 11 - 2 = 889 bytes, and an 82nd would bring the prompt to 900,
  // over the limit of 896.
  for (int i = 0; i < 100000; ++i) many.push_back("Word" + std::to_string(i));
  const auto prompt = whisper_prompt_for(many);
  ASSERT_TRUE(prompt);
  EXPECT_LE(prompt->size(), kMaxWhisperPromptBytes);
  // One more word costs 11 bytes, so at most 10 bytes may stay unused. That puts the size at 886
  // or above, and the 889 bytes reached here pass the bound of 884.
  EXPECT_GT(prompt->size(), kMaxWhisperPromptBytes - 12);  // filled up to the last whole word
  EXPECT_TRUE(prompt->ends_with(", Word99998, Word99999"));
  // A cut in front of a separator instead of a word would leave ", " at the start.
  EXPECT_FALSE(prompt->starts_with(", "));
  // Logged once for the list, not once per call.
  EXPECT_EQ(whisper_prompt_for(many), prompt);
  // Counted before the table below runs, since its cut lists log warnings with the same opening
  // words.
  EXPECT_EQ(logs.count(log::Level::warn, "Whisper's prompt holds only the last "), 1u);

  // These two sit on the boundary: 896 bytes still fit by themselves, while 895 bytes leave room
  // for one more byte but not for a separator and a word.
  const std::string exact(kMaxWhisperPromptBytes, 'x');
  const std::string one_short(kMaxWhisperPromptBytes - 1, 'x');
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> want;
  };
  // Filling starts from the end of the list. With {exact, "more"} the last word is taken first and
  // the long one no longer fits, so "more" remains. A single word of 897 bytes is not shortened:
  // the result is no prompt at all.
  const Case cases[] = {
      {{exact}, exact},
      {{"older", exact}, exact},
      {{exact, "more"}, "more"},
      {{one_short, "b"}, "b"},  // the separator counts: 895 + 2 + 1 bytes do not fit
      {{exact + "x"}, std::nullopt},
      {{"a", "b"}, "a, b"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = whisper_prompt_for(c.words);
    EXPECT_EQ(got, c.want) << c.words.size() << " words of " << (c.words.empty() ? 0 : c.words.front().size())
                           << " bytes and more";
    if (got) {
      EXPECT_LE(got->size(), kMaxWhisperPromptBytes);
    }
  }
  // The three lists are those starting with "older", exact and one_short. Each has two words and
  // keeps one, and because the lists differ, each is logged by itself.
  EXPECT_EQ(logs.count(log::Level::warn, "Whisper's prompt holds only the last 1 of 2 custom words"), 3u);
  // This is the word of 897 bytes: even a list that yields no prompt is reported.
  EXPECT_EQ(logs.count(log::Level::warn, "Whisper's prompt holds only the last 0 of 1 custom words"), 1u);
}

TEST(TranscriptionEngineParams, SenseVoiceLanguage) {
  // "EN" ends up as "auto" because codes are matched with their case; "de" does so because it is
  // not among the supported codes.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"zh", "zh"}, {"zh-Hans", "zh"}, {"zh-Hant", "zh"}, {"en", "en"},   {"ja", "ja"},
      {"ko", "ko"}, {"yue", "yue"},    {"auto", "auto"},  {"de", "auto"}, {"EN", "auto"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sense_voice_language_for(in), out) << in;
}

TEST(TranscriptionEngineLoad, GigaAMLoadsAndRunsWithItsLabels) {
  const auto dir = std::filesystem::path(VELLACOR_FIXTURES_DIR) / "transcription_gigaam";
  const auto settings = settings::default_app_settings();

  // The load label is the lower-case "gigaam", while the run label further down is "GigaAM". The
  // two texts are separate and both are pinned.
  auto missing = load_engine(EngineType::GigaAM, dir / "missing.onnx", "giga", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to load gigaam model giga: Model file not found: " + (dir / "missing.onnx").string());

  auto engine = load_engine(EngineType::GigaAM, dir / "tokens.onnx", "giga", {});
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine_type_of(*engine), EngineType::GigaAM);
  const std::vector<float> samples(4800, 0.1f);
  auto result = run_engine(*engine, samples, settings);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "Привет, мир.");
  EXPECT_FALSE(result->segments.has_value());

  // This model loads without complaint; its output shape is only found unusable during a run, so
  // the error must come from run_engine.
  auto flat = load_engine(EngineType::GigaAM, dir / "flat.onnx", "giga", {});
  ASSERT_TRUE(flat) << flat.error();
  auto failed = run_engine(*flat, samples, settings);
  ASSERT_FALSE(failed);
  // Only the start is compared, which leaves the shape details after it free to vary.
  EXPECT_TRUE(failed.error().starts_with("GigaAM transcription failed: Tensor shape error: ")) << failed.error();
}

TEST(TranscriptionEngineLoad, ParakeetLoadsAndRunsWithItsLabels) {
  const auto dir = std::filesystem::path(VELLACOR_FIXTURES_DIR) / "transcription_parakeet";
  const auto settings = settings::default_app_settings();

  // Here the engine's own text is just "ORT error" and names no path, unlike the other ONNX
  // engines, so the model id is what identifies the failure.
  auto missing = load_engine(EngineType::Parakeet, dir / "missing", "nvidia", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to load parakeet model nvidia: ORT error");

  auto engine = load_engine(EngineType::Parakeet, dir / "hello", "nvidia", {});
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine_type_of(*engine), EngineType::Parakeet);
  // The stand-in model reads one frame per 1280 samples and speaks over 16.
  const std::vector<float> samples(16 * 1280, 0.1f);
  auto result = run_engine(*engine, samples, settings);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "Hello, world.");
  // Parakeet returns segments along with the text, where GigaAM and both Moonshine engines leave
  // them unset.
  ASSERT_TRUE(result->segments.has_value());
  ASSERT_EQ(result->segments->size(), 1u);
  EXPECT_EQ(result->segments->front().text, "Hello, world.");

  // A model without the encoded_lengths output still loads; the lack is noticed when a run asks
  // for that output by name.
  auto broken = load_engine(EngineType::Parakeet, dir / "no_lengths", "nvidia", {});
  ASSERT_TRUE(broken) << broken.error();
  auto failed = run_engine(*broken, samples, settings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Parakeet transcription failed: Model output not found: encoded_lengths");
}

TEST(TranscriptionEngineParams, SenseVoiceAlwaysNormalisesText) {
  using speech_engines::SenseVoiceLanguage;
  // The codes pass through the same mapping as above but must arrive as enum values, with both
  // unsupported and automatic choices ending in Auto.
  const std::vector<std::pair<std::string, SenseVoiceLanguage>> cases{
      {"zh-Hant", SenseVoiceLanguage::Chinese}, {"en", SenseVoiceLanguage::English},
      {"yue", SenseVoiceLanguage::Cantonese},   {"ko", SenseVoiceLanguage::Korean},
      {"ja", SenseVoiceLanguage::Japanese},     {"de", SenseVoiceLanguage::Auto},
  };
  for (const auto& [language, want] : cases) {
    auto s = settings::default_app_settings();
    s.selected_language = language;
    const auto p = sense_voice_params_for(s);
    EXPECT_EQ(p.language, want) << language;
    EXPECT_TRUE(p.use_itn);
  }
}

TEST(TranscriptionEngineLoad, SenseVoiceLoadsADirectoryAndRunsWithTheSelectedLanguage) {
  // The stand-in model echoes the language and normalisation it was given.
  const auto fixtures = std::filesystem::path(VELLACOR_FIXTURES_DIR) / "transcription_sensevoice";
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vellacor-transcription-sv-" + std::to_string(::getpid()));
  // Leftovers of an earlier process with the same id must go, because copy_file without an
  // overwrite option throws if the target exists.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(fixtures / "tokens.txt", dir / "tokens.txt");

  // Only tokens.txt is in place so far, so the missing file named in the error is model.onnx.
  auto missing = load_engine(EngineType::SenseVoice, dir, "sv", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to load SenseVoice model sv: Model file not found: " + (dir / "model.onnx").string());

  std::filesystem::copy_file(fixtures / "normal.onnx", dir / "model.onnx");
  auto engine = load_engine(EngineType::SenseVoice, dir, "sv", {});
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine_type_of(*engine), EngineType::SenseVoice);
  const std::vector<float> silence(16000, 0.0f);
  // One loaded engine serves all three languages, which shows that the language is taken from the
  // settings of each run and not fixed at load time.
  for (const auto& [language, text] : std::vector<std::pair<std::string, std::string>>{
           {"zh-Hans", "zh itn normalised's"}, {"de", "auto itn normalised's"}, {"yue", "yue itn normalised's"}}) {
    auto s = settings::default_app_settings();
    s.selected_language = language;
    auto result = run_engine(*engine, silence, s);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, text) << language;
    ASSERT_TRUE(result->segments.has_value());
    EXPECT_EQ(result->segments->size(), 4u);
  }

  // model.onnx is already there from the first half of the test, so the copy needs
  // overwrite_existing.
  std::filesystem::copy_file(fixtures / "flat.onnx", dir / "model.onnx", std::filesystem::copy_options::overwrite_existing);
  auto flat = load_engine(EngineType::SenseVoice, dir, "sv", {});
  ASSERT_TRUE(flat) << flat.error();
  auto failed = run_engine(*flat, silence, settings::default_app_settings());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("SenseVoice transcription failed: Tensor shape error: ")) << failed.error();
  std::filesystem::remove_all(dir);
}

TEST(TranscriptionEngineLoad, MoonshineLoadsAndRunsWithItsLabels) {
  const auto dir = std::filesystem::path(VELLACOR_FIXTURES_DIR) / "transcription_moonshine";
  const auto settings = settings::default_app_settings();

  auto missing = load_engine(EngineType::Moonshine, dir / "missing", "moon", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to load moonshine model moon: Model file not found: " +
                                 (dir / "missing" / "encoder_model.onnx").string());

  auto engine = load_engine(EngineType::Moonshine, dir / "script", "moon", {});
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine_type_of(*engine), EngineType::Moonshine);
  const std::vector<float> samples(16000, 0.1f);
  auto result = run_engine(*engine, samples, settings);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "Hello world!");
  EXPECT_FALSE(result->segments.has_value());

  // At 16000 samples per second, 100 samples last 0.00625 s, which the message rounds to 0.01s.
  // The lower limit of 0.1 s would take 1600 samples.
  const std::vector<float> too_short(100, 0.1f);
  auto failed = run_engine(*engine, too_short, settings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Moonshine transcription failed: Audio duration must be between 0.1s and 64s, got 0.01s");
}

TEST(TranscriptionEngineLoad, StreamingMoonshineLoadsAndRunsWithItsLabels) {
  const auto root = std::filesystem::path(VELLACOR_FIXTURES_DIR) / "transcription_moonshine_streaming";
  const auto settings = settings::default_app_settings();

  auto missing = load_engine(EngineType::MoonshineStreaming, root / "missing", "ms", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to load moonshine streaming model ms: Model file not found: " +
                                 (root / "missing" / "streaming_config.json").string());

  auto engine = load_engine(EngineType::MoonshineStreaming, root / "stream", "ms", {});
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine_type_of(*engine), EngineType::MoonshineStreaming);
  const std::vector<float> samples(16000, 0.1f);
  auto result = run_engine(*engine, samples, settings);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "Hi there<>!");  // 6.5 tokens per second: 7 tokens
  EXPECT_FALSE(result->segments.has_value());

  // The broken cross projector fails the run, labelled.
  const auto broken =
      std::filesystem::temp_directory_path() / ("vellacor-broken-stream-" + std::to_string(::getpid()));
  std::filesystem::remove_all(broken);
  // The model is copied first because one of its files is replaced next, and the shared fixtures
  // must stay as they are for other tests.
  std::filesystem::copy(root / "stream", broken, std::filesystem::copy_options::recursive);
  std::filesystem::copy_file(root / "extras" / "cross_kv_4d.onnx", broken / "cross_kv.onnx",
                             std::filesystem::copy_options::overwrite_existing);
  auto bad = load_engine(EngineType::MoonshineStreaming, broken, "ms", {});
  ASSERT_TRUE(bad) << bad.error();
  auto failed = run_engine(*bad, samples, settings);
  // The run is over and its result is held in `failed`, so the copy can go now; a failing ASSERT
  // would leave the test before any later cleanup.
  std::filesystem::remove_all(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Moonshine streaming transcription failed: Invalid state: Expected 5D cross KV tensor, got 4D");
}

TEST(TranscriptionEngineLoad, WhisperLoadFailureCarriesTheEngineText) {
  const auto path = std::filesystem::temp_directory_path() / "vellacor-not-a-model.bin";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load reads it.
  std::ofstream(path) << "definitely not ggml";
  auto engine = load_engine(EngineType::Whisper, path, "junk", {});
  std::filesystem::remove(path);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "Failed to load whisper model junk: Failed to create a new whisper context.");
}
