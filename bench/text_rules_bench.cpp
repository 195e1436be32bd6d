// The text rules after recognition on a 1000-word dictation with 50 custom
// words: correction alone, filler removal alone, and both through the one
// entry the transcription paths call (target: below 5 ms together).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "audio_toolkit/text/text_rules.hpp"
#include "managers/transcription/engine.hpp"

namespace {

namespace text = vellacor::audio_toolkit::text;

// Invented product names, the kind of vocabulary users add.
std::vector<std::string> custom_words() {
  const char* starts[] = {"Quor", "Tren", "Gav", "Zent", "Dor", "Bral", "Ves", "Mir", "Kal", "Ostr"};
  const char* ends[] = {"vix", "avolt", "rinto", "rio", "vaniks"};
  std::vector<std::string> out;
  for (const char* s : starts) {
    for (const char* e : ends) out.push_back(std::string(s) + e);
  }
  return out;
}

// Everyday words, fillers, punctuation, a few multi-byte words and
// misrecognised custom words, two sentences to a line.
std::string transcript(const std::vector<std::string>& custom, std::size_t words) {
  const std::vector<std::string> common = {"the",    "meeting", "starts", "at",    "nine",   "and",     "we",
                                           "review", "the",     "plan",   "for",   "next",   "quarter", "with",
                                           "our",    "team",    "I",      "think", "that",   "it",      "works",
                                           "well",   "café",    "naïve",  "über",  "résumé", "so",      "then"};
  const std::vector<std::string> fillers = {"um,", "uh", "hmm.", "ah", "I I I"};
  std::mt19937 rng(7);
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    const auto roll = rng() % 100;
    std::string word;
    if (roll < 8) {
      word = fillers[rng() % fillers.size()];
    } else if (roll < 14) {
      // A custom word, lower case and with one letter dropped.
      word = custom[rng() % custom.size()];
      word.erase(1 + rng() % (word.size() - 1), 1);
      word[0] = static_cast<char>(word[0] - 'A' + 'a');
    } else {
      word = common[rng() % common.size()];
    }
    out += word;
    if (i % 12 == 11) {
      out += i % 24 == 23 ? ".\n" : ". ";
    } else {
      out += ' ';
    }
  }
  return out;
}

const std::vector<std::string> kCustom = custom_words();
const std::string kText = transcript(kCustom, 1000);

void BM_CustomWordCorrection(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(text::correct_custom_words(kText, kCustom));
}

void BM_FillerRemoval(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(text::remove_filler_words(kText, "en"));
}

void BM_TextRules(benchmark::State& state) {
  const text::TextRules rules{.custom_words = kCustom, .app_language = "en"};
  for (auto _ : state) benchmark::DoNotOptimize(text::apply_post_recognition_text_rules(kText, rules));
}

// Long vocabularies: invented words of five to twelve letters.
std::vector<std::string> invented_words(std::size_t n, unsigned seed) {
  const char* syllables[] = {"qu", "or", "vix", "tren", "a", "volt", "gav", "rin", "to", "zen", "dor", "bral",
                             "ves", "mir", "kal", "ostr", "el", "an", "ik", "us"};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  out.reserve(n);
  while (out.size() < n) {
    std::string w;
    while (w.size() < 5 + rng() % 8) w += syllables[rng() % std::size(syllables)];
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    out.push_back(std::move(w));
  }
  return out;
}

// What the transcription side spends on a dictation (range 1: its words; a
// long one of 1000 and an everyday one of 60) with many custom words
// (range 0): the text rules (index kept between dictations) and the Whisper
// prompt, each alone and together. A dictation needs only one of the two:
// correction is skipped where Whisper is given the words as its prompt.
void BM_TextRulesManyWords(benchmark::State& state) {
  const auto words = invented_words(static_cast<std::size_t>(state.range(0)), 11);
  const std::string text = transcript(words, static_cast<std::size_t>(state.range(1)));
  const text::TextRules rules{.custom_words = words, .app_language = "en"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(text::apply_post_recognition_text_rules(text, rules));
    benchmark::DoNotOptimize(vellacor::transcription::whisper_prompt_for(words));
  }
}

void BM_TextRulesOnlyManyWords(benchmark::State& state) {
  const auto words = invented_words(static_cast<std::size_t>(state.range(0)), 11);
  const std::string text = transcript(words, static_cast<std::size_t>(state.range(1)));
  const text::TextRules rules{.custom_words = words, .app_language = "en"};
  for (auto _ : state) benchmark::DoNotOptimize(text::apply_post_recognition_text_rules(text, rules));
}

void BM_WhisperPromptManyWords(benchmark::State& state) {
  const auto words = invented_words(static_cast<std::size_t>(state.range(0)), 11);
  for (auto _ : state) benchmark::DoNotOptimize(vellacor::transcription::whisper_prompt_for(words));
}

// The first dictation after the list changed also builds the index.
void BM_CustomWordIndexBuild(benchmark::State& state) {
  const std::vector<std::vector<std::string>> lists = {invented_words(static_cast<std::size_t>(state.range(0)), 1),
                                                       invented_words(static_cast<std::size_t>(state.range(0)), 2)};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(text::correct_custom_words("quorvix tren", lists[i++ % 2]));
}

BENCHMARK(BM_CustomWordCorrection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextRulesManyWords)
    ->ArgsProduct({{100, 10000, 100000}, {1000, 60}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextRulesOnlyManyWords)->ArgsProduct({{100, 100000}, {1000, 60}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhisperPromptManyWords)->Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CustomWordIndexBuild)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillerRemoval)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextRules)->Unit(benchmark::kMillisecond);

}  // namespace
