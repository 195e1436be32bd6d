#include "audio_toolkit/text/custom_words.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "audio_toolkit/text/similarity.hpp"
#include "audio_toolkit/text/unicode.hpp"

namespace vellacor::audio_toolkit::text {
namespace {

constexpr std::size_t kMaxWindow = 3;
constexpr std::size_t kMaxCandidateBytes = 50;
constexpr double kSoundsAlikeFactor = 0.3;

struct Target {
  std::size_t bytes = 0;  // of the normalised form
  std::u32string chars;
  PhoneticCode code{};
};

// Lower case, with U+0020 removed: "New York" is matched as "newyork".
Target normalise(std::string_view custom_word) {
  std::string lower = unicode::to_lower(custom_word);
  std::erase(lower, ' ');
  Target target;
  target.bytes = lower.size();
  target.chars = unicode::decode(lower);
  target.code = phonetic_code(target.chars);
  return target;
}

struct Word {
  std::string_view text;  // as written, a view into the input
  std::string core;       // trimmed of non-alphanumerics, lower case
};

std::string_view alphanumeric_core(std::string_view word) {
  const auto [prefix, suffix] = split_affixes(word);
  if (prefix.size() == word.size()) return {};
  return word.substr(prefix.size(), word.size() - prefix.size() - suffix.size());
}

struct Match {
  std::size_t custom = 0;
  double score = 0;
};

// The best custom word for one candidate, or nothing when none scores
// strictly below the threshold.
std::optional<Match> best_match(const std::string& candidate, std::span<const Target> targets, double threshold) {
  if (candidate.empty() || candidate.size() > kMaxCandidateBytes) return std::nullopt;
  std::u32string chars;
  std::optional<PhoneticCode> code;
  std::optional<Match> best;
  double best_score = std::numeric_limits<double>::max();
  const auto length = static_cast<double>(candidate.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Target& target = targets[i];
    if (target.bytes == 0) continue;
    const auto other = static_cast<double>(target.bytes);
    const double longer = std::max(length, other);
    if (std::abs(length - other) > std::max(0.25 * longer, 2.0)) continue;
    if (chars.empty()) chars = unicode::decode(candidate);
    if (!code) code = phonetic_code(chars);
    double score = static_cast<double>(levenshtein_distance(chars, target.chars)) / longer;
    if (*code == target.code) score *= kSoundsAlikeFactor;
    if (score < threshold && score < best_score) {
      best_score = score;
      best = Match{i, score};
    }
  }
  return best;
}

// The custom word in the case of the window's first word as written: all
// upper case follows an all-upper-case word, a capital follows a capital.
// A leading punctuation mark keeps the stored case.
std::string adapt_case(const std::string& custom_word, std::string_view first_word) {
  bool all_upper = true;
  for (std::size_t pos = 0; pos < first_word.size() && all_upper;) {
    all_upper = unicode::is_upper(unicode::next(first_word, pos));
  }
  if (all_upper) return unicode::to_upper(custom_word);
  std::size_t pos = 0;
  if (!unicode::is_upper(unicode::next(first_word, pos)) || custom_word.empty()) return custom_word;
  std::size_t rest = 0;
  const char32_t first = unicode::next(custom_word, rest);
  const std::string upper = unicode::to_upper(unicode::encode(first));
  std::size_t upper_end = 0;
  unicode::next(upper, upper_end);
  return upper.substr(0, upper_end) + custom_word.substr(rest);
}

}  // namespace

std::pair<std::string_view, std::string_view> split_affixes(std::string_view word) {
  std::size_t core_begin = std::string_view::npos;
  std::size_t core_end = 0;
  for (std::size_t pos = 0; pos < word.size();) {
    const std::size_t at = pos;
    if (unicode::is_alphanumeric(unicode::next(word, pos))) {
      if (core_begin == std::string_view::npos) core_begin = at;
      core_end = pos;
    }
  }
  if (core_begin == std::string_view::npos) return {word, word};
  return {word.substr(0, core_begin), word.substr(core_end)};
}

std::string correct_custom_words(std::string_view text, std::span<const std::string> custom_words, double threshold) {
  std::vector<Target> targets;
  targets.reserve(custom_words.size());
  for (const auto& word : custom_words) targets.push_back(normalise(word));

  std::vector<Word> words;
  for (const auto piece : unicode::split_white_space(text)) {
    words.push_back(Word{piece, unicode::to_lower(alphanumeric_core(piece))});
  }

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // bytes of `text` already in `out`
  std::string candidate;
  for (std::size_t p = 0; p < words.size();) {
    // A window never starts at a word of punctuation only: it adds nothing
    // to the candidate, and "— quorvx" must keep its dash and its space.
    if (words[p].core.empty()) {
      ++p;
      continue;
    }
    // Every window size that fits is scored and the lowest score wins, the
    // shorter window on a tie: a longer window that merely also matches
    // would swallow a correctly recognised neighbour ("quor vix is" must not
    // lose its "is").
    std::optional<Match> chosen;
    std::size_t chosen_size = 0;
    candidate.clear();
    for (std::size_t size = 1; size <= kMaxWindow && p + size <= words.size(); ++size) {
      candidate += words[p + size - 1].core;
      if (candidate.size() > kMaxCandidateBytes) break;
      const auto match = best_match(candidate, targets, threshold);
      if (match && (!chosen || match->score < chosen->score)) {
        chosen = match;
        chosen_size = size;
      }
    }
    if (!chosen) {
      ++p;
      continue;
    }
    const std::string_view first = words[p].text;
    const std::string_view last = words[p + chosen_size - 1].text;
    const auto begin = static_cast<std::size_t>(first.data() - text.data());
    const auto end = static_cast<std::size_t>(last.data() + last.size() - text.data());
    out.append(text.substr(copied, begin - copied));
    out += split_affixes(first).first;
    out += adapt_case(custom_words[chosen->custom], first);
    out += split_affixes(last).second;
    copied = end;
    p += chosen_size;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace vellacor::audio_toolkit::text
