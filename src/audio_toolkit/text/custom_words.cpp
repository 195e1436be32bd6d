#include "audio_toolkit/text/custom_words.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

// Which of 64 buckets the characters of a text fall into. A bucket that one
// text has and the other lacks stands for at least one character that must
// be edited, which bounds the edit distance from below cheaply.
std::uint64_t char_buckets(std::u32string_view chars) {
  std::uint64_t buckets = 0;
  for (const char32_t c : chars) buckets |= std::uint64_t{1} << (c & 63);
  return buckets;
}

struct Spelling {
  std::u32string chars;
  std::uint64_t buckets = 0;
  PhoneticCode code{};

  explicit Spelling(std::string_view lower) : chars(unicode::decode(lower)) {
    buckets = char_buckets(chars);
    code = phonetic_code(chars);
  }
};

// Whether the edit distance is sure to exceed `limit` (not negative)
// without computing it: by the length gap, or by the buckets one text has
// and the other lacks.
bool surely_beyond(const Spelling& a, const Spelling& b, std::size_t limit) {
  const std::size_t na = a.chars.size();
  const std::size_t nb = b.chars.size();
  if ((na > nb ? na - nb : nb - na) > limit) return true;
  // Whether x has more than `limit` bits set; limits are small, so this
  // beats a population count without hardware support.
  auto more_bits = [limit](std::uint64_t x) {
    for (std::size_t i = 0; i < limit && x != 0; ++i) x &= x - 1;
    return x != 0;
  };
  return more_bits(a.buckets & ~b.buckets) || more_bits(b.buckets & ~a.buckets);
}

struct Match {
  std::size_t custom = 0;
  double score = 0;
};

// Scores candidates against the normalised custom words: the lower-case
// form with U+0020 removed ("New York" is matched as "newyork").
class Scorer {
 public:
  Scorer(std::span<const std::string> custom_words, double threshold) : threshold_(threshold) {
    targets_.reserve(custom_words.size());
    for (const auto& word : custom_words) {
      std::string lower = unicode::to_lower(word);
      std::erase(lower, ' ');
      targets_.push_back(Target{lower.size(), Spelling(lower)});
    }
  }

  // The best custom word for one lower-case candidate: the lowest score
  // strictly below the threshold, the earlier word on a tie.
  std::optional<Match> best(const std::string& candidate) {
    if (candidate.empty() || candidate.size() > kMaxCandidateBytes) return std::nullopt;
    const auto& gates = gates_for(candidate.size());
    if (gates.empty()) return std::nullopt;
    const Spelling spelling(candidate);
    std::optional<Match> best;
    for (const Gate& gate : gates) {
      const Target& target = targets_[gate.target];
      const bool alike = spelling.code == target.spelling.code;
      auto score_of = [&](std::size_t distance) {
        double score = static_cast<double>(distance) / gate.longer;
        if (alike) score *= kSoundsAlikeFactor;
        return score;
      };
      std::ptrdiff_t limit = gate.limit[alike];
      if (best) {
        while (limit >= 0 && !(score_of(static_cast<std::size_t>(limit)) < best->score)) --limit;
      }
      if (limit < 0) continue;
      const auto bound = static_cast<std::size_t>(limit);
      if (surely_beyond(spelling, target.spelling, bound)) continue;
      const std::size_t distance = levenshtein_distance(spelling.chars, target.spelling.chars, bound);
      if (distance > bound) continue;
      best = Match{gate.target, score_of(distance)};
    }
    return best;
  }

 private:
  struct Target {
    std::size_t bytes = 0;
    Spelling spelling;
  };

  // A custom word that passes the length filter for one candidate length,
  // with the largest edit distance that still scores below the threshold
  // (-1: none), for differing and for equal sound codes.
  struct Gate {
    std::size_t target = 0;
    double longer = 0;
    std::array<std::ptrdiff_t, 2> limit{};
  };

  const std::vector<Gate>& gates_for(std::size_t length) {
    auto& gates = gates_[length];
    if (gates) return *gates;
    gates.emplace();
    const auto l = static_cast<double>(length);
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      const Target& target = targets_[i];
      if (target.bytes == 0) continue;  // an empty custom word never matches
      const auto e = static_cast<double>(target.bytes);
      const double longer = std::max(l, e);
      if (std::abs(l - e) > std::max(0.25 * longer, 2.0)) continue;
      Gate gate{i, longer, {}};
      // An edit distance never exceeds the longer text's character count,
      // which is at most its byte count.
      const auto most = static_cast<std::ptrdiff_t>(longer);
      for (const bool alike : {false, true}) {
        const double factor = alike ? kSoundsAlikeFactor : 1.0;
        auto score_of = [&](std::ptrdiff_t d) {
          double score = static_cast<double>(d) / longer;
          if (alike) score *= kSoundsAlikeFactor;
          return score;
        };
        const double estimate = threshold_ * longer / factor;
        std::ptrdiff_t d = std::isnan(estimate) ? -1 : static_cast<std::ptrdiff_t>(std::clamp(estimate, -1.0, longer));
        while (d < most && score_of(d + 1) < threshold_) ++d;
        while (d >= 0 && !(score_of(d) < threshold_)) --d;
        gate.limit[alike] = d;
      }
      gates->push_back(gate);
    }
    return *gates;
  }

  double threshold_;
  std::vector<Target> targets_;
  std::array<std::optional<std::vector<Gate>>, kMaxCandidateBytes + 1> gates_;
};

struct Word {
  std::string_view text;  // as written, a view into the input
  std::string core;       // trimmed of non-alphanumerics, lower case
};

std::string_view alphanumeric_core(std::string_view word) {
  const auto [prefix, suffix] = split_affixes(word);
  if (prefix.size() == word.size()) return {};
  return word.substr(prefix.size(), word.size() - prefix.size() - suffix.size());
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
  Scorer scorer(custom_words, threshold);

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
      const auto match = scorer.best(candidate);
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
