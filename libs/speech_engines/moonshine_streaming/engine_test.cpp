/*
 * Runs the streaming engine, its model and its tokenizer on a small fixture model and compares
 * ids, texts, error messages and log lines with fixed values. Tests that need a damaged or altered
 * model copy the fixture directory into a scratch directory, change the copy and load that. Some
 * checks go through the engine and compare text, others call the model underneath and compare raw
 * ids, so a decoding fault can be told from a generation fault.
 */
#include "speech_engines/moonshine_streaming/engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "speech_engines/moonshine/test_fixtures.hpp"

namespace se = vellacor::speech_engines;
namespace vlog = vellacor::log;
using Kind = se::MoonshineError::Kind;
using se::moonshine_testing::ScratchDir;

namespace {

// VELLACOR_FIXTURES_DIR has to be a string literal supplied by the build. Replacement graphs are
// taken from the extras directory beside the stock model.
const std::filesystem::path kRoot = std::filesystem::path(VELLACOR_FIXTURES_DIR) / "moonshine_streaming_engine";
// The intact model, loaded in place by several tests, so no test may write into it.
const std::filesystem::path kStream = kRoot / "stream";

// A constant signal, so the cases of a test differ in length alone.
std::vector<float> level(std::size_t n) { return std::vector<float>(n, 0.25f); }

// A copy of the model directory to break.
std::filesystem::path copy_stream(const ScratchDir& scratch, const std::string& name) {
  // The name must be new within the scratch directory, because the copy is made without an
  // overwrite option and fails on files that already exist.
  const auto dir = scratch.path() / name;
  std::filesystem::copy(kStream, dir, std::filesystem::copy_options::recursive);
  return dir;
}

// Uses EXPECT because ASSERT needs a function returning void. After a failed load the test
// therefore goes on with an unloaded engine. The engine can't be copied, so it leaves by move or
// in place.
se::StreamingMoonshineEngine loaded(const std::filesystem::path& dir) {
  se::StreamingMoonshineEngine engine;
  auto ok = engine.load_model(dir);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().display());
  return engine;
}

}  // namespace

TEST(StreamingMoonshineEngine, TranscribesThroughFrontendEncoderAndDecoder) {
  auto engine = loaded(kStream);
  EXPECT_EQ(engine.loaded_model_path(), kStream);
  // One second: 13 frontend calls carrying their state give 6 frames; 7
  // tokens are allowed; "<x>" and the empty tokens vanish, "<>" stays.
  auto result = engine.transcribe(level(16000));
  ASSERT_TRUE(result) << result.error().display();
  // "<>" survives because the tokenizer drops only bracketed tokens of three bytes or more.
  EXPECT_EQ(result->text, "Hi there<>!");
  EXPECT_FALSE(result->segments.has_value());
  // Nothing is carried between calls.
  EXPECT_EQ(engine.transcribe(level(16000)).value().text, "Hi there<>!");

  struct Case {
    std::size_t samples;
    std::vector<std::int64_t> ids;
  };
  // The first id follows the frame count in this fixture: 1 frame gives 11 and 6 frames give 16.
  // The cap is the rate times the seconds, rounded up: 6.5 gives 7 ids for one second, and exactly
  // 13 for two.
  const std::vector<Case> cases{
      {0, {}},
      {1280, {}},   // one frontend call, no frame
      {1281, {11}}, // two calls, one frame, ceil(6.5 x 0.08) = 1 token
      {16000, {16, 3, 4, 5, 6, 7, 8}},
      {32000, {22, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9, 9}},  // 2 s allow 13
  };
  for (const auto& c : cases) {
    // Asks the model directly, since the text would hide ids that decode to nothing.
    auto ids = engine.model()->transcribe(level(c.samples), se::StreamingMoonshineEngine::kDefaultRate);
    ASSERT_TRUE(ids) << c.samples << ": " << ids.error().display();
    EXPECT_EQ(*ids, c.ids) << c.samples;
  }
  // Against the one-second text, the six extra ids of 9 add the six " la".
  EXPECT_EQ(engine.transcribe(level(32000)).value().text, "Hi there<>! la la la la la la");
}

TEST(StreamingMoonshineEngine, ConfigLimitsAndEndToken) {
  ScratchDir scratch;
  const auto write_config = [&](const std::string& name, const std::string& json) {
    const auto dir = copy_stream(scratch, name);
    // Overwrites the config inside the copy; the path given to write is relative to the scratch
    // directory.
    scratch.write(name + "/streaming_config.json", json);
    return dir;
  };
  // Has no braces and no end token, so that each case can append its own fields. The fields left
  // out, such as c2 and frame_len, read as 0 and still load.
  const std::string base =
      R"("encoder_dim": 4, "decoder_dim": 3, "depth": 2, "nheads": 2, "head_dim": 2, "vocab_size": 32,
         "bos_id": 1, "d_model_frontend": 3, "c1": 2)";
  // The first step answers 16 for one second: as the end token it ends at once.
  auto ends = loaded(write_config("eos", "{" + base + R"(, "eos_id": 16})"));
  EXPECT_TRUE(ends.model()->transcribe(level(16000), 6.5f).value().empty());
  EXPECT_EQ(ends.model()->config().max_seq_len, 448u);  // missing
  EXPECT_EQ(ends.transcribe(level(16000)).value().text, "");

  auto capped = loaded(write_config("capped", "{" + base + R"(, "eos_id": 2, "max_seq_len": 5})"));
  // One second would allow 7 ids, so the limit of 5 is the smaller one and applies.
  EXPECT_EQ(capped.model()->transcribe(level(16000), 6.5f).value().size(), 5u);

  // Without max_seq_len (or with 0) 448 tokens at most, whatever the audio allows.
  auto unlimited = loaded(write_config("unlimited", "{" + base + R"(, "eos_id": 2, "max_seq_len": 0})"));
  EXPECT_EQ(unlimited.model()->config().max_seq_len, 448u);
  // 70 seconds at 6.5 would allow 455 ids, which is above the limit of 448.
  EXPECT_EQ(unlimited.model()->transcribe(level(70 * 16000), 6.5f).value().size(), 448u);
  // Negative values read as 0.
  auto negative = loaded(write_config("negative", "{" + base + R"(, "eos_id": -2})"));
  // The config reader accepts unsigned numbers only, so -2 counts as a missing field.
  EXPECT_EQ(negative.model()->config().eos_id, 0u);
}

// Each case breaks one thing in a fresh copy and checks the error kind, the start of its message
// and the state the engine is left in.
TEST(StreamingMoonshineEngine, LoadFailuresLeaveTheEngineUnloaded) {
  ScratchDir scratch;
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> damage;
    Kind kind;
    std::string display;  // prefix; {dir} stands for the directory
  };
  const auto remove = [](const char* file) {
    return [file](const std::filesystem::path& d) { std::filesystem::remove(d / file); };
  };
  const auto write = [](const char* file, std::string content) {
    return [file, content](const std::filesystem::path& d) { std::ofstream(d / file, std::ios::binary) << content; };
  };
  // A file named adapter.ort is chosen ahead of the good adapter.onnx, so its bad content is an
  // error and not a reason to fall back. The array "[1]" is valid JSON but has no fields, so it
  // fails the same check as a zero depth. In the last case the header 85 01 announces 5 + 128 =
  // 133 bytes and only 5 follow, so no token is read.
  const std::vector<Case> cases{
      {"no_config", remove("streaming_config.json"), Kind::ModelNotFound, "Model file not found: {dir}/streaming_config.json"},
      {"bad_config", write("streaming_config.json", "{"), Kind::Tokenization,
       "Tokenization error: Failed to parse streaming_config.json: "},
      {"zero_depth", write("streaming_config.json", R"({"depth": 0, "decoder_dim": 3, "vocab_size": 4})"),
       Kind::Tokenization, "Tokenization error: Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0"},
      {"not_object", write("streaming_config.json", "[1]"), Kind::Tokenization,
       "Tokenization error: Invalid streaming config"},
      {"no_adapter", remove("adapter.onnx"), Kind::ModelNotFound,
       "Model file not found: adapter.ort or adapter.onnx not found in {dir}"},
      {"ort_first", write("adapter.ort", "not a graph"), Kind::Ort, "ORT error: "},
      {"no_tokens_file", remove("tokenizer.bin"), Kind::TokenizerNotFound, "Tokenizer file not found: {dir}/tokenizer.bin"},
      {"no_tokens", write("tokenizer.bin", std::string("\x85\x01", 2) + "short"), Kind::Tokenization,
       "Tokenization error: No tokens found in tokenizer.bin"},
  };
  se::StreamingMoonshineEngine engine;
  for (const auto& c : cases) {
    const auto dir = copy_stream(scratch, c.name);
    c.damage(dir);
    // Loading the good model first makes the later checks meaningful: the failed load has to drop
    // a model that was really there.
    ASSERT_TRUE(engine.load_model(kStream));
    auto result = engine.load_model(dir);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    std::string want = c.display;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.string());
    // Compares the beginning only, because the JSON library and the runtime add wording of their
    // own.
    EXPECT_TRUE(result.error().display().starts_with(want)) << c.name << ": " << result.error().display();
    EXPECT_FALSE(engine.is_loaded()) << c.name;
    EXPECT_FALSE(engine.loaded_model_path().has_value());
    auto run = engine.transcribe(level(16000));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().display(), "Streaming model not loaded");
    // A call without a model carries plain text, so there is no MoonshineError to inspect.
    EXPECT_EQ(run.error().moonshine(), nullptr);
  }
}

// These graphs load without complaint and fail only when their output is checked during a run. In
// the encoder case 6 frames are wanted from offset 0 and the graph returns 5.
TEST(StreamingMoonshineEngine, GraphsThatDoNotFit) {
  ScratchDir scratch;
  const std::vector<std::tuple<std::string, std::string, Kind, std::string>> cases{
      {"cross_kv_4d.onnx", "cross_kv.onnx", Kind::InvalidState, "Invalid state: Expected 5D cross KV tensor, got 4D"},
      {"encoder_short.onnx", "encoder.onnx", Kind::InvalidState,
       "Invalid state: Encoder window misaligned: start=0, new_frames=6, total=5"},
  };
  for (const auto& [replacement, target, kind, display] : cases) {
    const auto dir = copy_stream(scratch, replacement);
    std::filesystem::copy_file(kRoot / "extras" / replacement, dir / target,
                               std::filesystem::copy_options::overwrite_existing);
    auto engine = loaded(dir);
    auto result = engine.transcribe(level(16000));
    ASSERT_FALSE(result) << replacement;
    ASSERT_NE(result.error().moonshine(), nullptr);
    EXPECT_EQ(result.error().moonshine()->kind(), kind);
    EXPECT_EQ(result.error().display(), display);
    // A failed run keeps the model, unlike a failed load.
    EXPECT_TRUE(engine.is_loaded());
  }
}

TEST(BinTokenizer, RecordsAndDecoding) {
  const std::string long_token(133, 'x');
  // The explicit length of 4 keeps the zero byte, which is a record of its own and yields the
  // empty token. The last header promises 5 bytes but 3 are left.
  const std::string bytes = std::string("\x02hi\x00", 4) + "\x85\x01" + long_token + "\x05" + "abc";
  const auto tokens = se::BinTokenizer::parse(bytes);
  // The last record runs past the end and is dropped.
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0], "hi");
  EXPECT_EQ(tokens[1], "");
  EXPECT_EQ(tokens[2], long_token);
  // A two-byte header cut after its first byte ends the parse without a token.
  EXPECT_TRUE(se::BinTokenizer::parse(std::string("\x85", 1)).empty());

  ScratchDir scratch;
  // The length 23 is needed because the sixth record is a single zero byte at the end of that
  // literal. The ids run from 0 for "<unk>" to 6 for " a ", and the empty token keeps id 5.
  const std::string records = std::string("\x05<unk>\x02<>\x06\xE2\x96\x81Hi!\x03<s>\x01\xE4\x00", 23) + "\x03 a ";
  scratch.write("tokenizer.bin", records);
  vlog::Capture capture;
  auto tokenizer = se::BinTokenizer::load(scratch.path());
  ASSERT_TRUE(tokenizer) << tokenizer.error().display();
  EXPECT_EQ(capture.count(vlog::Level::info, "Loaded 7 tokens from " + (scratch.path() / "tokenizer.bin").string()), 1u);
  const std::vector<std::pair<std::vector<std::int64_t>, std::string>> cases{
      {{0, 2, 3}, "Hi!"},        // "<unk>" and "<s>" skipped, mark becomes a space, trimmed
      {{1, 2}, "<> Hi!"},        // a two-byte "<>" stays
      {{4}, "\uFFFD"},           // a lone lead byte
      {{5, 6, 2, 6}, "a  Hi! a"},  // inner spaces kept, the ends trimmed
      {{7, -1, 2}, "Hi!"},       // unknown ids vanish
  };
  // In the fourth case the joined text is " a  Hi! a ", and trimming removes one space at either
  // end. In the fifth, 7 is one past the last id.
  for (const auto& [ids, text] : cases) EXPECT_EQ(tokenizer->decode(ids), text) << ::testing::PrintToString(ids);
}

TEST(StreamingMoonshineEngine, LogsOfLoadAndUnload) {
  vlog::Capture capture;
  {
    se::StreamingMoonshineEngine engine;
    engine.unload_model();
    // Unloading an engine that holds no model must stay silent; otherwise the count at the end
    // would be off.
    EXPECT_TRUE(capture.records().empty());
    ASSERT_TRUE(engine.load_model(kStream));
    EXPECT_EQ(capture.count(vlog::Level::info, "Loaded streaming config: StreamingConfig { encoder_dim: 4, decoder_dim: 3, depth: 2, nheads: 2, head_dim: 2, vocab_size: 32, bos_id: 1, eos_id: 2, frame_len: 80, total_lookahead: 0, d_model_frontend: 3, c1: 2, c2: 1, max_seq_len: 100 }"), 1u);
    EXPECT_EQ(capture.count(vlog::Level::info, "Loading session 'frontend' from " + (kStream / "frontend.onnx").string() + " (threads=0)"), 1u);
    EXPECT_EQ(capture.count(vlog::Level::info, "Loaded Moonshine streaming model from " + kStream.string()), 1u);
    ASSERT_TRUE(engine.transcribe(level(16000)));
    EXPECT_EQ(capture.count(vlog::Level::debug, "Transcribing 16000 samples (1.00s) with streaming model"), 1u);
    EXPECT_EQ(capture.count(vlog::Level::debug, "generate: 1.00s audio, memory_len=6, max_tokens=7"), 1u);
  }
  // The engine has left its scope, so this one record comes from its destructor.
  EXPECT_EQ(capture.count(vlog::Level::debug, "Unloading Moonshine streaming model"), 1u);
}
