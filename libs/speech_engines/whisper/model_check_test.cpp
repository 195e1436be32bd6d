/*
 * Damages a small good model in one way at a time and expects check_whisper_model_file to name
 * that damage and the engine to refuse the same file for the same cause. Before each test the
 * fixture reads the model and parse turns it into offsets, through which the entries of
 * kCorruptions patch a copy. Two more tests look at whisper.cpp's own behaviour: it ends the
 * process on a weight type that the check refuses, and it can fail a run on a model that the check
 * accepts.
 */
#include "speech_engines/whisper/model_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <whisper.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "speech_engines/whisper/whisper_engine.hpp"

namespace se = vellacor::speech_engines;
namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = VELLACOR_FIXTURES_DIR;
// Must stay below kFixtures: globals in one source file are initialized in the order they are
// written.
const fs::path kHello = kFixtures / "tiny_whisper_hello.bin";

using Bytes = std::vector<char>;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Copies instead of casting the pointer, since words and names of odd length leave later values
// unaligned.
std::int32_t get_i32(const Bytes& b, std::size_t at) {
  std::int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put_i32(Bytes& b, std::size_t at, std::int32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Where things are in a tiny model (F16 or F32 tensors only).
struct Record {
  // The name length follows at + 4 and the stored type at + 8.
  std::size_t at;  // n_dims
  std::size_t ne_at;
  std::size_t name_at;
  // One past the last data byte: the start of the next record, or the file size for the last one.
  std::size_t end;
  std::string name;
};
// The offsets describe the undamaged bytes. A corruption may overwrite in place, cut the tail or
// append, but inserting in the middle would make the later offsets wrong.
struct Layout {
  std::size_t n_words_at;
  std::size_t first_word_at;
  std::vector<Record> records;
  // Throws for an unknown name, so a misspelt entry fails its test instead of patching some other
  // place.
  const Record& record(const std::string& name) const {
    for (const auto& r : records)
      if (r.name == name) return r;
    throw std::logic_error(name);
  }
};

constexpr std::size_t kHparam = 4;  // offset of the first of the 11 header values
// In file order, because hparam turns the value into an offset: FType is 10 and sits at 4 + 40 =
// 44.
enum HParam { NVocab, AudioCtx, AudioState, AudioHead, AudioLayer, TextCtx, TextState, TextHead, TextLayer, Mels, FType };
std::size_t hparam(HParam h) { return kHparam + 4 * static_cast<std::size_t>(h); }
// The 4 magic bytes plus 11 header values of 4 bytes.
constexpr std::size_t kFilters = 48;

// Follows the same layout as the check but without bounds tests, so it is fit only for the
// undamaged model. SetUp confirms that the walk ended where it should.
Layout parse(const Bytes& b) {
  Layout l;
  std::size_t at = kFilters;
  // Two counts of 4 bytes, then the filters as floats. With 80 x 201 filters this adds 8 + 64320
  // and puts the word count at 64376.
  at += 8 + static_cast<std::size_t>(get_i32(b, kFilters)) * static_cast<std::size_t>(get_i32(b, kFilters + 4)) * 4;
  l.n_words_at = at;
  l.first_word_at = at + 4;
  const auto n_words = get_i32(b, at);
  at += 4;
  for (std::int32_t i = 0; i < n_words; ++i) at += 4 + static_cast<std::uint32_t>(get_i32(b, at));
  while (at < b.size()) {
    Record r;
    r.at = at;
    const auto n_dims = get_i32(b, at), name_len = get_i32(b, at + 4), ttype = get_i32(b, at + 8);
    r.ne_at = at + 12;
    std::size_t elements = 1;
    for (std::int32_t i = 0; i < n_dims; ++i) elements *= static_cast<std::size_t>(get_i32(b, r.ne_at + 4 * i));
    r.name_at = r.ne_at + 4 * static_cast<std::size_t>(n_dims);
    r.name.assign(b.data() + r.name_at, static_cast<std::size_t>(name_len));
    // Type 0 is F32 with 4 bytes an element; the other type in these models is F16 with 2.
    r.end = r.name_at + static_cast<std::size_t>(name_len) + elements * (ttype == 0 ? 4 : 2);
    l.records.push_back(r);
    at = r.end;
  }
  return l;
}

struct Corruption {
  const char* what;
  std::function<void(Bytes&, const Layout&)> apply;
  const char* finding;  // part of the check's message
};

// The check stops at its first finding, so an entry must leave everything tested earlier intact to
// reach its own message. With two audio layers, for example, the expected count rises from 50 to
// 65; the file is still big enough for that many minimal records, so only the count at the very
// end notices.
const Corruption kCorruptions[] = {
    {"bad magic", [](Bytes& b, const Layout&) { b[0] = 'x'; }, "bad magic"},
    {"header cut", [](Bytes& b, const Layout&) { b.resize(30); }, "truncated header"},
    {"tiny vocabulary", [](Bytes& b, const Layout&) { put_i32(b, hparam(NVocab), 1000); }, "too small"},
    {"no heads", [](Bytes& b, const Layout&) { put_i32(b, hparam(AudioHead), 0); }, "audio heads must be positive"},
    {"heads do not divide width", [](Bytes& b, const Layout&) { put_i32(b, hparam(TextHead), 3); }, "multiple of the number of heads"},
    {"widths differ", [](Bytes& b, const Layout&) { put_i32(b, hparam(TextState), 32); }, "differs from text width"},
    {"negative layers", [](Bytes& b, const Layout&) { put_i32(b, hparam(TextLayer), -2); }, "text layers must be positive"},
    // whisper.cpp writes its prompt past a batch sized by a text context this small.
    {"text context below the prompt", [](Bytes& b, const Layout&) { put_i32(b, hparam(TextCtx), 4); }, "text context of 4"},
    {"no audio context", [](Bytes& b, const Layout&) { put_i32(b, hparam(AudioCtx), 0); }, "audio context must be positive"},
    // ggml stops the process on weight types it has no mapping for.
    {"unmapped weight type", [](Bytes& b, const Layout&) { put_i32(b, hparam(FType), 4); }, "unknown weight type"},
    {"unknown weight type", [](Bytes& b, const Layout&) { put_i32(b, hparam(FType), 2029); }, "unknown weight type"},
    {"negative weight type", [](Bytes& b, const Layout&) { put_i32(b, hparam(FType), -1); }, "unknown weight type"},
    {"width off the block size", [](Bytes& b, const Layout&) { put_i32(b, hparam(FType), 10); }, "block size"},
    {"mel bands differ", [](Bytes& b, const Layout&) { put_i32(b, hparam(Mels), 81); }, "mel filters"},
    {"fft bins", [](Bytes& b, const Layout&) { put_i32(b, kFilters + 4, 100000); }, "mel filters"},
    // Stored words beyond n_vocab stop whisper.cpp on an assertion at the first transcription.
    {"too many words", [](Bytes& b, const Layout& l) { put_i32(b, l.n_words_at, 51867); }, "vocabulary of 51867 words"},
    {"negative word count", [](Bytes& b, const Layout& l) { put_i32(b, l.n_words_at, -1); }, "vocabulary of -1 words"},
    {"word past the end", [](Bytes& b, const Layout& l) { put_i32(b, l.first_word_at, 0x7fffffff); }, "truncated vocabulary"},
    {"five dimensions", [](Bytes& b, const Layout& l) { put_i32(b, l.records[0].at, 5); }, "5 dimensions"},
    {"negative dimensions", [](Bytes& b, const Layout& l) { put_i32(b, l.records[0].at, -1); }, "-1 dimensions"},
    {"zero extent", [](Bytes& b, const Layout& l) { put_i32(b, l.records[0].ne_at, 0); }, "dimension of 0"},
    {"negative extent", [](Bytes& b, const Layout& l) { put_i32(b, l.records[1].ne_at + 4, -64); }, "dimension of -64"},
    {"element count overflows int",
     [](Bytes& b, const Layout& l) {
       // 65536 * 65536 is 2^32, which wraps to 0 in a 32-bit int. The first extent alone is within
       // the limit, so the check reports it at the second.
       put_i32(b, l.records[0].ne_at, 0x10000);
       put_i32(b, l.records[0].ne_at + 4, 0x10000);
     },
     "too large"},
    {"empty name", [](Bytes& b, const Layout& l) { put_i32(b, l.records[2].at + 4, 0); }, "name of 0 bytes"},
    {"negative name length", [](Bytes& b, const Layout& l) { put_i32(b, l.records[2].at + 4, -7); }, "name of -7 bytes"},
    {"huge name", [](Bytes& b, const Layout& l) { put_i32(b, l.records[2].at + 4, 1 << 30); }, "name of 1073741824 bytes"},
    {"unknown tensor", [](Bytes& b, const Layout& l) { b[l.records[3].name_at] = 'X'; }, "unknown tensor"},
    {"layer out of range",
     [](Bytes& b, const Layout& l) { b[l.record("decoder.blocks.0.mlp.0.weight").name_at + 15] = '1'; },
     "unknown tensor 'decoder.blocks.1.mlp.0.weight'"},
    {"wrong shape",
     [](Bytes& b, const Layout& l) { put_i32(b, l.record("decoder.positional_embedding").ne_at + 4, 224); },
     "has shape"},
    {"unknown stored type", [](Bytes& b, const Layout& l) { put_i32(b, l.records[0].at + 8, 99); }, "unknown type 99"},
    {"removed stored type", [](Bytes& b, const Layout& l) { put_i32(b, l.records[0].at + 8, 4); }, "unknown type 4"},
    {"stored type of another size",
     [](Bytes& b, const Layout& l) { put_i32(b, l.record("decoder.token_embedding.weight").at + 8, 0); },
     "stored as type 0"},
    {"data cut", [](Bytes& b, const Layout& l) { b.resize(l.records.back().end - 10); }, "is truncated"},
    {"record header cut", [](Bytes& b, const Layout& l) { b.resize(l.records.back().at + 6); }, "truncated tensor header"},
    {"missing tensor", [](Bytes& b, const Layout& l) { b.resize(l.records.back().at); }, "1 of 50 tensors are missing"},
    {"duplicate tensor",
     [](Bytes& b, const Layout& l) {
       const auto& r = l.records[4];
       // Taken as a separate vector because a range of b itself may not be inserted into b.
       Bytes copy(b.begin() + static_cast<std::ptrdiff_t>(r.at), b.begin() + static_cast<std::ptrdiff_t>(r.end));
       // The number of records stays at 50, so counting them would find nothing wrong.
       b.resize(l.records.back().at);  // drop one, add a second copy of another
       b.insert(b.end(), copy.begin(), copy.end());
     },
     "appears twice"},
    {"trailing bytes", [](Bytes& b, const Layout&) { b.insert(b.end(), {'a', 'b', 'c', 'd', 'e'}); }, "truncated tensor header"},
    {"more layers than the file holds", [](Bytes& b, const Layout&) { put_i32(b, hparam(AudioLayer), 2); }, "tensors are missing"},
    {"layers beyond any file", [](Bytes& b, const Layout&) { put_i32(b, hparam(AudioLayer), 0x7fffffff); }, "cannot fit"},
    {"no tensors at all", [](Bytes& b, const Layout& l) { b.resize(l.records.front().at); }, "cannot fit"},
};

class ModelCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { se::silence_whisper_logging(); }
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("vellacor-model-check-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    model_ = read_file(kHello);
    layout_ = parse(model_);
    // 11 fixed tensors and one layer in each stack, 15 + 24. If this or the next line fails, the
    // offsets are useless and the test body does not run.
    ASSERT_EQ(layout_.records.size(), 50u);
    ASSERT_EQ(layout_.records.back().end, model_.size());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const Bytes& bytes) {
    const auto path = dir_ / name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything opens it for reading.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  fs::path dir_;
  Bytes model_;
  Layout layout_;
};

}  // namespace

TEST_F(ModelCheck, AcceptsEveryGeneratedModel) {
  for (const char* name : {"tiny_whisper_hello.bin", "tiny_whisper_two_segments.bin", "tiny_whisper_english_only.bin"}) {
    auto checked = se::check_whisper_model_file(kFixtures / name);
    // The message is evaluated only when the expectation fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(checked.has_value()) << name << ": " << checked.error();
  }
}

TEST_F(ModelCheck, RefusesEachDamageAndTheEngineKeepsItsModel) {
  // One engine lives through the whole loop, so a refused load that disturbed the loaded model
  // would show up in a later step.
  se::WhisperEngine engine(se::WhisperEngineOptions{.threads = 1});
  ASSERT_TRUE(engine.load_model(kHello).has_value());
  // Two seconds of silence at Whisper's 16 kHz; the tiny model gives its sentence for silence too.
  const std::vector<float> audio(32000, 0.0f);
  for (const auto& c : kCorruptions) {
    // A fresh copy for each entry, so damages do not add up and layout_ stays valid.
    Bytes bytes = model_;
    c.apply(bytes, layout_);
    const auto path = write("damaged.bin", bytes);
    auto checked = se::check_whisper_model_file(path);
    ASSERT_FALSE(checked.has_value()) << c.what;
    EXPECT_NE(checked.error().find(c.finding), std::string::npos) << c.what << ": " << checked.error();

    auto loaded = engine.load_model(path);
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_EQ(loaded.error().display(), "Failed to create a new whisper context.");
    // Ties the engine's refusal to this check: the cause has to be the check's message word for
    // word.
    EXPECT_EQ(loaded.error().cause(), checked.error());
    EXPECT_EQ(engine.loaded_model_path(), kHello);
  }
  // The path alone would not prove that the weights are still usable, so the old model has to
  // transcribe after all the refusals.
  auto result = engine.transcribe(audio, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "Hello from the tiny model.");
}

TEST_F(ModelCheck, RefusesWhatIsNotARegularFile) {
  // Three different stages refuse here: opening the missing file, the file type test for the
  // directory, and the read of the magic for a file of zero bytes.
  EXPECT_NE(se::check_whisper_model_file(dir_ / "missing.bin").error().find("cannot open"), std::string::npos);
  EXPECT_EQ(se::check_whisper_model_file(dir_).error(), "not a regular file");
  EXPECT_EQ(se::check_whisper_model_file(write("empty.bin", {})).error(), "not a ggml Whisper model (bad magic)");
}

// The check stands in front of real faults: whisper.cpp alone stops the
// process on these files instead of failing the load.
TEST_F(ModelCheck, WhisperAloneAbortsOnAnUnmappedWeightType) {
  // This style runs the test binary anew for the child instead of carrying on in a plain fork,
  // which matters when threads may exist. The child goes through SetUp itself and writes its own
  // copy of the file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes bytes = model_;
  put_i32(bytes, hparam(FType), 4);
  const auto path = write("ftype4.bin", bytes);
  // Goes to whisper.cpp directly, past the check. Loading without a state is enough, as the abort
  // comes while the model is read.
  EXPECT_DEATH(
      {
        auto params = whisper_context_default_params();
        whisper_init_from_file_with_params_no_state(path.c_str(), params);
      },
      "");
}

// A vocabulary without the blank token passes the check (whisper.cpp loads
// it), but whisper.cpp throws when it looks the blank up during a run; that
// fails the run, not the process.
TEST_F(ModelCheck, AModelWithoutABlankTokenFailsItsRunsOnly) {
  Bytes bytes = model_;
  std::size_t at = layout_.first_word_at;
  for (int id = 0; id <= 220; ++id) {
    const auto len = static_cast<std::uint32_t>(get_i32(bytes, at));
    // Both words have to change, because whisper.cpp finds the blank by its text and one remaining
    // copy would do. Swapping one byte for another keeps each length, so the walk and the rest of
    // the file stay in step.
    if (len == 1 && bytes[at + 4] == ' ') bytes[at + 4] = '!';  // ids 32 and 220
    at += 4 + len;
  }
  const auto path = write("no_blank.bin", bytes);

  se::WhisperEngine engine;  // several threads: the throw must still reach the engine
  ASSERT_TRUE(engine.load_model(path).has_value());
  const std::vector<float> audio(32000, 0.0f);
  auto result = engine.transcribe(audio, {});
  ASSERT_FALSE(result.has_value());
  // The failure comes back as an error value from transcribe, not as an exception in the test.
  EXPECT_EQ(result.error().kind(), se::WhisperError::Kind::Internal);
  EXPECT_TRUE(result.error().display().starts_with("whisper.cpp failed: ")) << result.error().display();

  // Without blank suppression the lookup is not made. The same engine then finishes a run, which
  // shows that the failed one left it usable.
  se::WhisperInferenceParams no_blank_suppression;
  no_blank_suppression.suppress_blank = false;
  result = engine.transcribe(audio, no_blank_suppression);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->text, "Hello from the tiny model.");
}
