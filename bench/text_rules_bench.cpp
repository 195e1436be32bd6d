// The text rules after recognition on a 1000-word dictation with 50 custom
// words: correction alone, filler removal alone, and both through the one
// entry the transcription paths call (target: below 5 ms together).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "audio_toolkit/text/text_rules.hpp"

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

BENCHMARK(BM_CustomWordCorrection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillerRemoval)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextRules)->Unit(benchmark::kMillisecond);

}  // namespace
