#pragma once
// The model-independent halves of a Parakeet recognition: reading the
// vocabulary file, choosing a token from the joint's scores, cleaning the
// spaces of the assembled text and grouping timed tokens into words and
// sentences.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellacor::speech_engines::parakeet {

inline constexpr float kSecondsPerFrame = 0.08f;
inline constexpr float kLastTokenSeconds = 0.05f;
inline constexpr std::size_t kMaxSymbolsPerFrame = 10;

struct Vocabulary {
  // Indexed by id; ids the file does not name hold "", "▁" is stored as " ".
  std::vector<std::string> tokens;
  std::optional<std::int32_t> blank;  // the id of "<blk>"
};

// Malformed lines are skipped. Fails (nullopt) only when the highest id
// asks for a table too large to allocate.
std::optional<Vocabulary> parse_vocabulary(std::string_view text);

// The index of the highest score, the last of equal maxima; a NaN is always
// replaced by the next index. Empty scores give nothing (a blank step).
std::optional<std::size_t> pick_token(std::span<const float> scores);

// Drops a white-space character at the start or before anything that is not
// a word character, and turns one before a word character into one space.
std::string clean_spaces(const std::string& text);

struct TimedToken {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;
  bool blank = false;
};

struct TimedWord {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;
};

struct TimedSentence {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;
};

// `tokens` and `timestamps` have the same length; a token ends where the next
// one starts, the last one 50 ms after its start.
std::vector<TimedToken> timed_tokens(const std::vector<std::string>& tokens, const std::vector<float>& timestamps);
std::vector<TimedWord> group_words(const std::vector<TimedToken>& tokens);
std::vector<TimedSentence> group_sentences(const std::vector<TimedWord>& words);

}  // namespace vellacor::speech_engines::parakeet
