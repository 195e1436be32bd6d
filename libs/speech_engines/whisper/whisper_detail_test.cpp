/*
 * Tests the steps around a whisper.cpp run without loading a model: turning options into run
 * parameters, turning raw segments into a result, wording errors, limiting the sample count and
 * choosing threads. Inputs are built by hand and compared with exact values or bounds, so a
 * changed setting, message or byte index shows up here. The thread tests instead read the CPU
 * affinity of the running test and derive their expectations from it.
 */
#include "speech_engines/whisper/whisper_detail.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <climits>
#include <cstring>
#include <thread>
#include <vector>

namespace se = vellacor::speech_engines;
namespace wd = vellacor::speech_engines::whisper_detail;
using namespace std::string_literals;

namespace {
// Lifts a nullable C string into an optional, so that null equals an absent option and other
// strings compare by content instead of by address.
std::optional<std::string> c_str(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }
}  // namespace

TEST(WhisperFullParams, MapsLanguageTranslateAndPrompt) {
  struct Case {
    std::optional<std::string> language;
    bool translate;
    std::optional<std::string> prompt;
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt},  // detection: a null pointer, not whisper.cpp's "en"
      {"de", false, std::nullopt},
      {"zh", true, "Vellacor, Kestu, Moonshine"},
      {std::nullopt, true, "Ünïcödé, 東京"},
      {"auto", false, ""},  // passed through; whisper.cpp also detects on "auto"
  };
  for (const auto& c : cases) {
    se::WhisperInferenceParams in;
    in.language = c.language;
    in.translate = c.translate;
    in.initial_prompt = c.prompt;
    auto p = wd::make_full_params(in, 3);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(c_str(p->language), c.language);
    EXPECT_EQ(p->translate, c.translate);
    EXPECT_EQ(c_str(p->initial_prompt), c.prompt);
    if (c.language) {
      // Equal addresses mean that the text is borrowed, not copied: the options have to outlive
      // the use of p.
      EXPECT_EQ(p->language, in.language->c_str()) << "points into the caller's options";
    }
  }
}

// The first half pins what default options produce. The second moves four options away from their
// defaults, so that a value hard-coded in make_full_params would fail.
TEST(WhisperFullParams, SetsTheEngineSettingsOverWhisperDefaults) {
  se::WhisperInferenceParams in;  // the manager's values
  auto p = wd::make_full_params(in, 2);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->strategy, WHISPER_SAMPLING_BEAM_SEARCH);
  EXPECT_EQ(p->beam_search.beam_size, 3);
  EXPECT_FLOAT_EQ(p->beam_search.patience, -1.0f);
  EXPECT_EQ(p->n_threads, 2);
  EXPECT_TRUE(p->suppress_blank);
  EXPECT_TRUE(p->suppress_nst);
  EXPECT_FLOAT_EQ(p->no_speech_thold, 0.2f);
  EXPECT_FALSE(p->print_special);
  EXPECT_FALSE(p->print_progress);
  EXPECT_FALSE(p->print_realtime);
  EXPECT_FALSE(p->print_timestamps);
  // From here down to length_penalty the values are fixed by make_full_params itself; no option
  // changes them.
  EXPECT_EQ(p->n_max_text_ctx, 16384);
  EXPECT_TRUE(p->no_context);
  EXPECT_FALSE(p->no_timestamps);
  EXPECT_FALSE(p->single_segment);
  EXPECT_FALSE(p->token_timestamps);
  EXPECT_EQ(p->offset_ms, 0);
  EXPECT_EQ(p->duration_ms, 0);
  EXPECT_FLOAT_EQ(p->temperature, 0.0f);
  EXPECT_FLOAT_EQ(p->temperature_inc, 0.2f);
  EXPECT_FLOAT_EQ(p->entropy_thold, 2.4f);
  EXPECT_FLOAT_EQ(p->logprob_thold, -1.0f);
  EXPECT_FLOAT_EQ(p->max_initial_ts, 1.0f);
  EXPECT_FLOAT_EQ(p->length_penalty, -1.0f);

  in.suppress_blank = false;
  in.suppress_non_speech_tokens = false;
  in.no_speech_thold = 0.6f;
  in.print_progress = true;
  p = wd::make_full_params(in, 1);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->suppress_blank);
  EXPECT_FALSE(p->suppress_nst);
  EXPECT_FLOAT_EQ(p->no_speech_thold, 0.6f);
  EXPECT_TRUE(p->print_progress);
}

TEST(WhisperFullParams, RefusesTextsWithANulCharacter) {
  se::WhisperInferenceParams in;
  // The s suffix keeps the bytes after the NUL; a plain literal would end there and leave nothing
  // to refuse. "Vellacor," fills bytes 0 to 8, so the NUL is at 9.
  in.initial_prompt = "Vellacor,\0Kestu"s;
  auto p = wd::make_full_params(in, 1);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind(), se::WhisperError::Kind::NullByte);
  EXPECT_EQ(p.error().display(), "A null byte was detected in a user-provided string. Index: 9");

  // Cleared so that only the language can cause the next error. Its NUL is the first byte, which
  // checks that index 0 counts as a find.
  in.initial_prompt.reset();
  in.language = "\0de"s;
  p = wd::make_full_params(in, 1);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().display(), "A null byte was detected in a user-provided string. Index: 0");
}

TEST(WhisperSegments, AssemblesTextsAndTimes) {
  // Leading spaces stay in the segments; the full text is trimmed once.
  const wd::RawSegment two[] = {{" Hello", 150, 320}, {" world.\n", 320, 3000}};
  // Raw times are hundredths of a second: 150 becomes 1.5 s and 3000 becomes 30 s.
  auto r = wd::assemble_segments(two);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "Hello world.");
  ASSERT_TRUE(r->segments.has_value());
  ASSERT_EQ(r->segments->size(), 2u);
  EXPECT_EQ((*r->segments)[0], (se::TimedSegment{1.5f, 3.2f, " Hello"}));
  EXPECT_EQ((*r->segments)[1], (se::TimedSegment{3.2f, 30.0f, " world.\n"}));

  // No segments is a success with an empty list, not an absent one.
  r = wd::assemble_segments({});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "");
  ASSERT_TRUE(r->segments.has_value());
  EXPECT_TRUE(r->segments->empty());

  // Unicode white space (no-break, ideographic) is trimmed too, inner text kept.
  const wd::RawSegment spaced[] = {{"\u00a0\u3000 Grüße\u2003aus", 0, 100}, {" 東京\u2029 ", 100, 200}};
  r = wd::assemble_segments(spaced);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "Grüße\u2003aus 東京");
}

TEST(WhisperSegments, BadSegmentTextsAreErrors) {
  // The good first segment does not save the result: one null text fails the whole call.
  const wd::RawSegment null_text[] = {{" ok", 0, 100}, {nullptr, 100, 200}};
  auto r = wd::assemble_segments(null_text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Whisper returned a null pointer.");

  struct Case {
    const char* text;
    std::string display;
  };
  // The index counts bytes from the start of the segment. A length is given only when the bytes
  // are certainly wrong: in the third case the y after two bytes of a three-byte character settles
  // it, so the length is 2. Where the text just ends inside a character, as after " caf" (bytes 0
  // to 3), there is an index of 4 and no length.
  const Case cases[] = {
      {"ab\xff", "Invalid UTF-8 detected in a string from Whisper. Index: 2, Length: 1."},
      {" caf\xc3", "Invalid UTF-8 detected in a string from Whisper. Index: 4."},  // cut inside a sequence
      {"x\xe2\x82y", "Invalid UTF-8 detected in a string from Whisper. Index: 1, Length: 2."},
      {"\xed\xa0\x80", "Invalid UTF-8 detected in a string from Whisper. Index: 0, Length: 1."},  // surrogate
      {"\xc0\xaf", "Invalid UTF-8 detected in a string from Whisper. Index: 0, Length: 1."},      // overlong
      {"\xf0\x9f\x98", "Invalid UTF-8 detected in a string from Whisper. Index: 0."},
      {"\xf0\x9f\x98x", "Invalid UTF-8 detected in a string from Whisper. Index: 0, Length: 3."},
  };
  for (const auto& c : cases) {
    const wd::RawSegment one[] = {{c.text, 0, 100}};
    r = wd::assemble_segments(one);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), se::WhisperError::Kind::InvalidUtf8);
    EXPECT_EQ(r.error().display(), c.display);
  }
  // The valid counterpart, with characters of one, two, three and four bytes.
  EXPECT_FALSE(wd::find_invalid_utf8("plain, ü, €, 😀").has_value());
}

TEST(WhisperError, DisplaysTheReturnCodes) {
  // The last two codes have no kind of their own and fall to the generic one, which keeps the
  // number.
  const std::pair<int, std::string> cases[] = {
      {-1, "Failed to calculate the spectrogram for some reason."},
      {7, "Failed to run the encoder."},
      {8, "Failed to run the decoder."},
      {-6, "Generic whisper error. Varies depending on the function. Error code: -6"},
      {-3, "Generic whisper error. Varies depending on the function. Error code: -3"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(se::WhisperError::from_return_code(code).display(), text);
  EXPECT_EQ(se::WhisperError::init_error("bad magic").display(), "Failed to create a new whisper context.");
  // The detail stays out of the displayed message and is reached through cause() and, quoted,
  // debug().
  EXPECT_EQ(se::WhisperError::init_error("bad magic").cause(), "bad magic");
  EXPECT_EQ(se::WhisperError::init_error("bad magic").debug(), R"(InitError("bad magic"))");
}

TEST(WhisperSamples, LimitKeepsWhisperArithmeticInRange) {
  for (int n_mels : {80, 128, 400, 4000}) {
    const std::size_t n = wd::max_samples(n_mels);
    // Repeats whisper.cpp's padding in a wider type so that the check itself cannot overflow. With
    // 80 and 128 mel bands the padding sets the limit, with 400 and 4000 the spectrogram index
    // does. For 400 the limit is 858512880 samples, which gives 5368705 frames and an index range
    // of 2147482000, just under INT_MAX.
    const long long padded = static_cast<long long>(n) + 16000 * 30 + 400;
    EXPECT_LE(padded, INT_MAX) << n_mels;
    EXPECT_LE((padded - 400) / 160 * n_mels, INT_MAX) << n_mels;
  }
  EXPECT_GT(wd::max_samples(128), 16000u * 3600 * 4) << "hours of audio stay possible";
}

TEST(WhisperThreads, TheCoresTheThreadMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cores.push_back(c);
  // Confined to the first n allowed cores, on a thread of its own so the
  // test's own affinity stays as it was.
  auto confined_to = [&](std::size_t n) {
    // Stays 0 if the affinity cannot be set, which none of the expectations accept. The join ends
    // the thread before the value is read.
    unsigned got = 0;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(cores[i], &set);
      if (::sched_setaffinity(0, sizeof set, &set) == 0) got = wd::allowed_cores();
    }).join();
    return got;
  };
  EXPECT_EQ(confined_to(1), 1u);
  // With fewer allowed cores, cores[i] would run past the end of the list.
  if (cores.size() >= 3) {
    EXPECT_EQ(confined_to(3), 3u);
  }
  // Counted on the test's own thread again, which the confined threads must not have changed.
  EXPECT_EQ(wd::allowed_cores(), cores.size());
}

TEST(WhisperThreads, ARunGetsBetweenOneAndFourOfTheAllowedCores) {
  // Read once so that both bounds apply to the same value; the count follows the machine's load
  // and may differ at the next call.
  const int now = wd::default_thread_count();
  EXPECT_GE(now, 1);
  EXPECT_LE(now, static_cast<int>(std::min<unsigned>(wd::allowed_cores(), 4)));
}
