#include "audio_toolkit/text/custom_words.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "audio_toolkit/text/similarity.hpp"
#include "audio_toolkit/text/unicode.hpp"

namespace vellacor::audio_toolkit::text {
namespace {

constexpr std::size_t kMaxWindow = 3;
constexpr std::size_t kMaxCandidateBytes = 50;
constexpr double kSoundsAlikeFactor = 0.3;
// The longest custom word, in bytes, that the length filter lets near any
// candidate: the gap may be a quarter of the longer text.
constexpr std::size_t kMostReach = kMaxCandidateBytes * 4 / 3;

// Which of 64 buckets the characters of a text fall into. A bucket that one
// text has and the other lacks stands for at least one character that must
// be edited, which bounds the edit distance from below cheaply.
std::uint64_t char_buckets(std::u32string_view chars) {
  std::uint64_t buckets = 0;
  for (const char32_t c : chars) buckets |= std::uint64_t{1} << (c & 63);
  return buckets;
}

// What the cheap lower bounds of the edit distance need of a text.
struct Outline {
  std::size_t chars = 0;
  std::uint64_t buckets = 0;
};

// Whether the edit distance is sure to exceed `limit` (not negative)
// without computing it: by the length gap, or by the buckets one text has
// and the other lacks.
// Bits set in x, without branches: the build targets processors without
// a population-count instruction, and a loop over the bits mispredicts.
inline std::size_t bits_set(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<std::size_t>((x * 0x0101010101010101ull) >> 56);
}

inline bool surely_beyond(const Outline& a, const Outline& b, std::size_t limit) {
  if ((a.chars > b.chars ? a.chars - b.chars : b.chars - a.chars) > limit) return true;
  return std::max(bits_set(a.buckets & ~b.buckets), bits_set(b.buckets & ~a.buckets)) > limit;
}

// The score of an edit distance `d` when the longer text has `longer` bytes.
double score_for(std::size_t d, std::size_t longer, bool alike) {
  double score = static_cast<double>(d) / static_cast<double>(longer);
  if (alike) score *= kSoundsAlikeFactor;
  return score;
}

struct Match {
  std::size_t custom = 0;
  double score = 0;
};

// 64-bit mixing (splitmix64's finaliser).
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t extend_hash(std::uint64_t h, char32_t c) { return mix(h ^ (static_cast<std::uint64_t>(c) + 0x9E3779B97F4A7C15ull)); }

// Keys of a piece, from the mixed hash of its characters: regardless of
// where it stands, and at one offset. Plain arithmetic suffices, the hash
// being mixed already.
std::uint64_t piece_key(std::uint64_t piece_hash, std::size_t length) {
  return piece_hash + static_cast<std::uint64_t>(length) * 0xD6E8FEB86659FD93ull;
}
std::uint64_t placed_key(std::uint64_t piece, std::size_t offset) {
  return piece + static_cast<std::uint64_t>(offset + 1) * 0xA0761D6478BD642Full;
}

// A set of 64-bit keys that answers "surely absent" for most keys not in
// it with one bit test, so that most look-ups of pieces no custom word has
// cost no search.
class KeyFilter {
 public:
  void reset(std::size_t keys) {
    std::size_t bits = 64;
    while (bits < 8 * keys) bits *= 2;
    bits_.assign(bits / 64, 0);
    mask_ = bits - 1;
  }
  void add(std::uint64_t key) { bits_[(key >> 7 & mask_) / 64] |= std::uint64_t{1} << (key >> 7 & 63); }
  bool may_hold(std::uint64_t key) const {
    return (bits_[(key >> 7 & mask_) / 64] & (std::uint64_t{1} << (key >> 7 & 63))) != 0;
  }

 private:
  std::vector<std::uint64_t> bits_{0};
  std::uint64_t mask_ = 0;
};

// Scores candidates against the normalised custom words: the lower-case
// form with U+0020 removed ("New York" is matched as "newyork").
//
// Lists of tens of thousands of words are indexed rather than scanned. A
// word can only match a candidate of similar sound code (looked up by code)
// or within a small edit distance D of it; for the latter the word is cut
// into D + 1 pieces, and at least one piece must then appear unchanged in
// the candidate, shifted by at most D (each edit spoils at most one piece).
// The index entries carry what the cheap lower bounds need, so that most
// words found are ruled out without looking at the word itself. Every word
// left is then scored exactly, so the index only narrows the search and
// never changes a result.
class Scorer {
 public:
  Scorer(std::span<const std::string> custom_words, double threshold)
      : threshold_(threshold) {
    word_ends_.reserve(custom_words.size());
    for (const auto& word : custom_words) {
      words_ += word;
      word_ends_.push_back(words_.size());
    }
    targets_.reserve(custom_words.size());
    std::size_t longest = kMostReach;  // the bounds are read for every length in reach
    std::u32string chars;
    std::vector<std::uint64_t> pieces_anywhere;
    for (std::size_t i = 0; i < custom_words.size(); ++i) {
      std::string lower = unicode::to_lower(custom_words[i]);
      std::erase(lower, ' ');
      chars = unicode::decode(lower);
      const auto t = static_cast<std::uint32_t>(i);
      Target& target = targets_.emplace_back();
      target.bytes = lower.size();
      target.outline = Outline{chars.size(), char_buckets(chars)};
      target.code = phonetic_code(chars);
      target.chars_begin = chars_.size();
      chars_ += chars;  // in the order of the list for now
      longest = std::max(longest, target.bytes);
      if (target.bytes == 0) continue;  // an empty custom word never matches
      const Brief brief = brief_of(target, t);
      by_code_[target.code].push_back(Coded{brief});
      const std::ptrdiff_t max_distance = widest_plain_limit(target.bytes);
      if (max_distance < 0) continue;
      const auto d = static_cast<std::size_t>(max_distance);
      if (chars.size() <= d) {
        always_.push_back(t);
        continue;
      }
      const std::size_t pieces = d + 1;
      for (std::size_t k = 0; k < pieces; ++k) {
        const std::size_t begin = k * chars.size() / pieces;
        const std::size_t end = (k + 1) * chars.size() / pieces;
        std::uint64_t h = 0;
        for (std::size_t c = begin; c < end; ++c) h = extend_hash(h, chars[c]);
        const std::size_t length = end - begin;
        pieces_anywhere.push_back(piece_key(h, length));
        entries_.push_back(Entry{placed_key(pieces_anywhere.back(), begin), brief});
        if (length >= widest_by_length_.size()) widest_by_length_.resize(length + 1, -1);
        widest_by_length_[length] = std::max(widest_by_length_[length], max_distance);
      }
    }
    std::sort(entries_.begin(), entries_.end());
    // How many entries there are of words shorter than each length.
    piece_words_by_bytes_.assign(kMostReach + 2, 0);
    for (const auto& e : entries_) ++piece_words_by_bytes_[std::min<std::size_t>(e.brief.bytes, kMostReach) + 1];
    for (std::size_t n = 1; n < piece_words_by_bytes_.size(); ++n) piece_words_by_bytes_[n] += piece_words_by_bytes_[n - 1];
    // The characters are laid out bucket by bucket in the buckets' order,
    // so that scoring a bucket reads them one after another.
    std::u32string listed = std::move(chars_);
    chars_.clear();
    chars_.reserve(listed.size());
    for (auto& [code, bucket] : by_code_) {
      std::sort(bucket.begin(), bucket.end());
      for (auto& c : bucket) {
        Target& target = targets_[c.brief.target];
        const std::size_t begin = chars_.size();
        chars_.append(listed, target.chars_begin, target.outline.chars);
        target.chars_begin = begin;
        c.chars_begin = begin;
      }
    }
    for (const bool alike : {false, true}) {
      auto& table = limits_[alike ? 1 : 0];
      table.resize(longest + 1);
      for (std::size_t n = 1; n <= longest; ++n) table[n] = limit(static_cast<double>(n), alike);
    }
    // Most piece look-ups find nothing: the filters answer most of those,
    // first for the piece wherever it stands, then at one offset.
    anywhere_.reset(pieces_anywhere.size());
    for (const auto key : pieces_anywhere) anywhere_.add(key);
    placed_.reset(entries_.size());
    for (const auto& e : entries_) placed_.add(e.key);
    // Where the keys of each leading-bits prefix begin, so that a look-up
    // searches a few entries instead of the whole table.
    directory_bits_ = 1;
    while ((std::size_t{1} << directory_bits_) < entries_.size()) ++directory_bits_;
    directory_.assign((std::size_t{1} << directory_bits_) + 1, 0);
    for (std::size_t p = 0, e = 0; p < directory_.size(); ++p) {
      while (e < entries_.size() && (entries_[e].key >> (64 - directory_bits_)) < p) ++e;
      directory_[p] = static_cast<std::uint32_t>(e);
    }
  }

  std::size_t size() const { return targets_.size(); }

  // Whether this index was built from exactly these words and threshold.
  bool built_from(std::span<const std::string> custom_words, double threshold) const {
    if (std::memcmp(&threshold_, &threshold, sizeof threshold) != 0 || custom_words.size() != word_ends_.size())
      return false;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < custom_words.size(); ++i) {
      const std::string& word = custom_words[i];
      if (word.size() != word_ends_[i] - begin || std::memcmp(word.data(), words_.data() + begin, word.size()) != 0)
        return false;
      begin = word_ends_[i];
    }
    return true;
  }

  // Which words the current candidate has already looked at. One table per
  // thread, kept between calls: a long list would otherwise cost a large
  // zeroed allocation per dictation. Stamps only grow, so a stamp left by
  // an earlier call (or another list) never equals the current one.
  class Visits {
   public:
    static Visits& of_this_thread(std::size_t n) {
      thread_local Visits visits;
      if (visits.stamp_.size() < n) visits.stamp_.resize(n, 0);
      return visits;
    }
    void next() {
      if (++current_ == 0) {
        std::fill(stamp_.begin(), stamp_.end(), 0);
        current_ = 1;
      }
    }
    bool first(std::uint32_t target) {
      if (stamp_[target] == current_) return false;
      stamp_[target] = current_;
      return true;
    }
    // Room for the words one candidate gathers, kept to spare allocations.
    std::vector<std::uint32_t>& gathered() { return gathered_; }

   private:
    Visits() = default;
    std::vector<std::uint32_t> stamp_;
    std::vector<std::uint32_t> gathered_;
    std::uint32_t current_ = 0;
  };

  // The best custom word for one lower-case candidate: the lowest score
  // strictly below the threshold, the earlier word on a tie.
  std::optional<Match> best(const std::string& candidate, Visits& visits) const {
    if (candidate.empty() || candidate.size() > kMaxCandidateBytes) return std::nullopt;
    const std::u32string chars = unicode::decode(candidate);
    const Outline outline{chars.size(), char_buckets(chars)};
    const PhoneticCode code = phonetic_code(chars);
    const EditDistancePattern pattern(chars);
    const std::size_t l = candidate.size();
    visits.next();
    std::optional<Match> best;

    // Only custom words of a length the length filter lets through are
    // looked at; those lengths form one range.
    std::size_t lo = 1;
    while (!lengths_close(static_cast<double>(l), static_cast<double>(lo))) ++lo;
    std::size_t hi = l;
    while (lengths_close(static_cast<double>(l), static_cast<double>(hi + 1))) ++hi;

    // The largest distance worth computing against a word of each length
    // in reach, plain and sounding alike: the threshold's, and once a match
    // is known, what could still equal its score. `plain_reach` is the
    // largest of the plain ones. A plain word is never at distance 0: it
    // would be spelled, and so sound, like the candidate. Both grow with
    // the word's length: `reached_from[d]` is the shortest length whose
    // plain bound reaches d.
    std::array<std::array<std::ptrdiff_t, kMostReach + 1>, 2> bounds;
    std::ptrdiff_t plain_reach = -1;
    std::array<std::size_t, kMostReach + 1> reached_from;
    auto set_bounds = [&] {
      for (const bool alike : {false, true}) {
        for (std::size_t e = lo; e <= hi; ++e) {
          const std::size_t longer = std::max(l, e);
          std::ptrdiff_t b = limits_[alike ? 1 : 0][longer];
          while (best && b >= 0 && score_for(static_cast<std::size_t>(b), longer, alike) > best->score) --b;
          if (!alike && b == 0) b = -1;
          bounds[alike ? 1 : 0][e] = b;
        }
      }
      plain_reach = -1;
      for (std::size_t e = lo; e <= hi; ++e) {
        while (plain_reach < bounds[0][e]) reached_from[static_cast<std::size_t>(++plain_reach)] = e;
      }
    };
    set_bounds();
    // Whether a word, known by its brief, may come within distance `b`
    // of the candidate.
    auto within = [&](const Brief& brief, std::ptrdiff_t b) {
      return b >= 0 && !surely_beyond(outline, Outline{brief.chars, brief.buckets}, static_cast<std::size_t>(b));
    };
    auto offer = [&](std::uint32_t t, double score) {
      if (score < threshold_ && (!best || score < best->score || (score == best->score && t < best->custom))) {
        best = Match{t, score};
        set_bounds();
      }
    };
    auto consider = [&](std::uint32_t t) {
      const Target& target = targets_[t];
      // Every sound-alike word in reach was scored from its bucket.
      if (code == target.code) return;
      const std::ptrdiff_t b = bounds[0][target.bytes];
      if (b < 0) return;
      const auto limit_distance = static_cast<std::size_t>(b);
      if (surely_beyond(outline, target.outline, limit_distance)) return;
      const std::size_t distance = pattern.distance(chars_of(target), limit_distance);
      if (distance > limit_distance) return;
      offer(t, score_for(distance, std::max(l, target.bytes), false));
    };
    // The words that pass the cheap bounds lie all over memory: they are
    // gathered first and fetched ahead, then scored.
    std::vector<std::uint32_t>& gathered = visits.gathered();
    auto gather = [&](std::uint32_t t) {
      if (!visits.first(t)) return;
      __builtin_prefetch(&targets_[t]);
      gathered.push_back(t);
    };
    auto score_gathered = [&] {
      for (const auto t : gathered) __builtin_prefetch(chars_.data() + targets_[t].chars_begin);
      for (const auto t : gathered) consider(t);
      gathered.clear();
    };

    // Words of the same sound code first: their scores are the lowest, and
    // the match found early narrows the rest of the search. They are scored
    // straight from their bucket, which holds all that takes.
    if (auto it = by_code_.find(code); it != by_code_.end()) {
      const auto& bucket = it->second;
      auto from = std::lower_bound(bucket.begin(), bucket.end(), Coded{Brief{0, 0, 0, static_cast<std::uint16_t>(lo)}});
      for (auto c = from; c != bucket.end() && c->brief.bytes <= hi; ++c) {
        const std::ptrdiff_t b = bounds[1][c->brief.bytes];
        if (!within(c->brief, b)) continue;
        const auto limit_distance = static_cast<std::size_t>(b);
        const std::size_t distance =
            pattern.distance(std::u32string_view(chars_).substr(c->chars_begin, c->brief.chars), limit_distance);
        if (distance <= limit_distance) offer(c->brief.target, score_for(distance, std::max<std::size_t>(l, c->brief.bytes), true));
      }
    }
    for (const auto t : always_) {
      if (lengths_close(static_cast<double>(l), static_cast<double>(targets_[t].bytes))) gather(t);
    }
    score_gathered();

    // Any other word within reach has a piece in the candidate at about its
    // own offset; the sound-alike words among them were all seen above, so
    // the plain bound rules the rest.
    std::size_t pieces_in_reach = piece_words_by_bytes_[hi + 1] - piece_words_by_bytes_[lo];
    for (std::size_t i = 0; i < chars.size() && pieces_in_reach > 0 && plain_reach >= 0; ++i) {
      std::uint64_t h = 0;
      for (std::size_t length = 1; i + length <= chars.size() && length < widest_by_length_.size(); ++length) {
        h = extend_hash(h, chars[i + length - 1]);
        const std::ptrdiff_t widest = std::min(widest_by_length_[length], plain_reach);
        if (widest < 0) continue;
        const std::uint64_t piece = piece_key(h, length);
        if (!anywhere_.may_hold(piece)) continue;
        const std::size_t from = i > static_cast<std::size_t>(widest) ? i - static_cast<std::size_t>(widest) : 0;
        for (std::size_t offset = from; offset <= i + static_cast<std::size_t>(widest); ++offset) {
          const std::uint64_t key = placed_key(piece, offset);
          if (!placed_.may_hold(key)) continue;
          const auto shift = static_cast<std::ptrdiff_t>(offset > i ? offset - i : i - offset);
          // Shorter words cannot reach this far.
          const std::size_t shortest = reached_from[static_cast<std::size_t>(shift)];
          for (auto e = entries_with(key, shortest); e != entries_.end() && e->key == key && e->brief.bytes <= hi; ++e) {
            const std::ptrdiff_t b = bounds[0][e->brief.bytes];
            if (shift <= b && within(e->brief, b)) gather(e->brief.target);
          }
        }
      }
    }
    score_gathered();
    return best;
  }

 private:
  struct Target {
    std::size_t bytes = 0;
    Outline outline;
    PhoneticCode code{};
    std::size_t chars_begin = 0;  // in chars_
  };
  // What the index keeps of a word: its number and enough to rule most
  // words out without looking them up. Lengths are capped, which keeps
  // every word longer than any candidate's reach beyond it still.
  struct Brief {
    std::uint64_t buckets = 0;
    std::uint32_t target = 0;
    std::uint16_t chars = 0;
    std::uint16_t bytes = 0;
    // By length, then by number.
    bool operator<(const Brief& o) const { return bytes < o.bytes || (bytes == o.bytes && target < o.target); }
  };
  static Brief brief_of(const Target& target, std::uint32_t t) {
    constexpr std::size_t most = std::numeric_limits<std::uint16_t>::max();
    return Brief{target.outline.buckets, t, static_cast<std::uint16_t>(std::min(target.outline.chars, most)),
                 static_cast<std::uint16_t>(std::min(target.bytes, most))};
  }
  // A piece of a custom word, found by its key; within a key, by the word's length.
  struct Entry {
    std::uint64_t key;
    Brief brief;
    bool operator<(const Entry& o) const { return key < o.key || (key == o.key && brief < o.brief); }
  };
  // A word in its sound code's bucket, found by its length.
  struct Coded {
    Brief brief;
    std::size_t chars_begin = 0;  // in chars_
    bool operator<(const Coded& o) const { return brief < o.brief; }
  };

  // The first entry with `key` of a word of at least `lo` bytes.
  std::vector<Entry>::const_iterator entries_with(std::uint64_t key, std::size_t lo) const {
    const std::uint64_t prefix = key >> (64 - directory_bits_);
    const auto begin = entries_.begin() + directory_[prefix];
    const auto end = entries_.begin() + directory_[prefix + 1];
    return std::lower_bound(begin, end, Entry{key, Brief{0, 0, 0, static_cast<std::uint16_t>(lo)}});
  }

  std::u32string_view chars_of(const Target& target) const {
    return std::u32string_view(chars_).substr(target.chars_begin, target.outline.chars);
  }

  struct CodeHash {
    std::size_t operator()(const PhoneticCode& code) const {
      std::uint64_t h = 0;
      for (const char32_t c : code) h = extend_hash(h, c);
      return h;
    }
  };

  // The largest edit distance that still scores below the threshold for
  // texts whose longer one has `longer` bytes (-1: none).
  std::ptrdiff_t limit(double longer, bool alike) const {
    const double factor = alike ? kSoundsAlikeFactor : 1.0;
    auto score_of = [&](std::ptrdiff_t d) {
      return score_for(static_cast<std::size_t>(d), static_cast<std::size_t>(longer), alike);
    };
    // An edit distance never exceeds the longer text's character count,
    // which is at most its byte count.
    const auto most = static_cast<std::ptrdiff_t>(longer);
    const double estimate = threshold_ * longer / factor;
    std::ptrdiff_t d = std::isnan(estimate) ? -1 : static_cast<std::ptrdiff_t>(std::clamp(estimate, -1.0, longer));
    while (d < most && score_of(d + 1) < threshold_) ++d;
    while (d >= 0 && !(score_of(d) < threshold_)) --d;
    return d;
  }

  static bool lengths_close(double l, double e) {
    const double longer = std::max(l, e);
    return !(std::abs(l - e) > std::max(0.25 * longer, 2.0));
  }

  // The plain (different sound code) limit of a word of `bytes` bytes
  // against the longest candidate its length filter lets through: the limit
  // only grows with the length.
  std::ptrdiff_t widest_plain_limit(std::size_t bytes) const {
    const auto e = static_cast<double>(bytes);
    for (std::size_t l = kMaxCandidateBytes; l >= 1; --l) {
      if (lengths_close(static_cast<double>(l), e)) return limit(std::max(static_cast<double>(l), e), false);
    }
    return -1;
  }

  double threshold_;
  // The words as given, one after another, to recognise the same list again.
  std::string words_;
  std::vector<std::size_t> word_ends_;
  std::vector<Target> targets_;
  std::u32string chars_;  // the normalised words' characters, one after another
  std::unordered_map<PhoneticCode, std::vector<Coded>, CodeHash> by_code_;  // sorted by length
  std::array<std::vector<std::ptrdiff_t>, 2> limits_;  // limit(n, alike) by the longer length n
  std::vector<std::uint32_t> always_;
  std::vector<Entry> entries_;
  KeyFilter anywhere_;  // pieces by characters and length
  KeyFilter placed_;    // and by offset: the entries' keys
  std::vector<std::uint32_t> directory_;  // by a key's leading bits: its first entry
  unsigned directory_bits_ = 1;
  std::vector<std::ptrdiff_t> widest_by_length_;  // by piece length: the largest distance of its words
  std::vector<std::size_t> piece_words_by_bytes_;  // entries of words shorter than n bytes
};

// The index of the last list is kept: the list rarely changes between
// dictations, and building it for a long list costs more than using it.
// Recognising the list compares it with the kept copy, which stops at the
// first difference and costs far less than hashing every character.
std::shared_ptr<const Scorer> scorer_for(std::span<const std::string> custom_words, double threshold) {
  static std::mutex mutex;
  static std::shared_ptr<const Scorer> cached;
  std::shared_ptr<const Scorer> last;
  {
    std::lock_guard lock(mutex);
    last = cached;
  }
  if (last && last->built_from(custom_words, threshold)) return last;
  auto built = std::make_shared<const Scorer>(custom_words, threshold);
  std::lock_guard lock(mutex);
  cached = built;
  return built;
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
  if (custom_words.empty()) return std::string(text);
  const auto scorer = scorer_for(custom_words, threshold);
  Scorer::Visits& visits = Scorer::Visits::of_this_thread(scorer->size());

  std::vector<Word> words;
  for (const auto piece : unicode::split_white_space(text)) {
    words.push_back(Word{piece, unicode::to_lower(alphanumeric_core(piece))});
  }

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // bytes of `text` already in `out`
  std::string candidate;
  std::unordered_map<std::string, std::optional<Match>> seen;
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
      // Dictations repeat their words: each distinct candidate is scored once.
      auto known = seen.find(candidate);
      if (known == seen.end()) known = seen.emplace(candidate, scorer->best(candidate, visits)).first;
      const auto& match = known->second;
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
