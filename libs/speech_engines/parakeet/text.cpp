/*
 * Turns vocabulary text into a dense id-indexed table, picks a token index from a row of scores,
 * and shapes decoded text and token times into words and sentences. The functions keep no state
 * between calls apart from one compiled pattern in clean_spaces. Timing runs as a chain:
 * timed_tokens gives each token an end, group_words joins tokens into words, and group_sentences
 * joins words into sentences. A leading space or "▁" on a token is what marks the start of a word.
 */
#include "speech_engines/parakeet/text.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "core/utf8.hpp"

namespace vellacor::speech_engines::parakeet {

namespace {

constexpr std::string_view kWordMark = "▁";

// Scans forward and remembers the end of the last character that is not white space, so multi-byte
// white space is cut whole. An invalid byte counts as text and is kept.
std::string_view trim_end(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto ch = core::decode_utf8(s, i);
    i += ch.len;
    if (!ch.valid || !core::is_unicode_white_space(ch.cp)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  s = trim_end(s);
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto ch = core::decode_utf8(s, begin);
    if (!ch.valid || !core::is_unicode_white_space(ch.cp)) break;
    begin += ch.len;
  }
  return s.substr(begin);
}

// Digits with an optional leading "+", within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_id(std::string_view field) {
  // std::from_chars accepts no plus sign, so one is removed here; "++2" still fails.
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The end check refuses trailing characters such as "12x", and the error code covers "-5" and
  // values past 64 bits.
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// Copying byte by byte is sound because in UTF-8 the mark's bytes cannot match in the middle of
// another character.
std::string replace_word_marks(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size();) {
    if (token.substr(i).starts_with(kWordMark)) {
      out += ' ';
      i += kWordMark.size();
    } else {
      out += token[i++];
    }
  }
  return out;
}

}  // namespace

std::optional<Vocabulary> parse_vocabulary(std::string_view text) {
  struct Entry {
    std::string_view token;
    std::uint64_t id;
  };
  // Entries are collected first because the table size depends on the highest id. Their tokens are
  // views into `text`, which must outlive the loop below.
  std::vector<Entry> entries;
  Vocabulary vocab;
  std::uint64_t highest = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t newline = text.find('\n', pos);
    if (newline == std::string_view::npos) newline = text.size();
    std::string_view line = text.substr(pos, newline - pos);
    // For a last line without a break this steps past the size and ends the loop.
    pos = newline + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_end(line);

    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view token = line.substr(0, space);
    std::string_view id_field = line.substr(space + 1);
    // Fields after the id are ignored. With two spaces, as in "empty  4", the id field is empty
    // and the line is skipped.
    id_field = id_field.substr(0, id_field.find(' '));
    const auto id = parse_id(id_field);
    if (!id) continue;
    if (token == "<blk>") vocab.blank = static_cast<std::int32_t>(*id);
    entries.push_back({token, *id});
    highest = std::max(highest, *id);
  }
  // A dense table indexed by id: an id no memory can hold is a broken file,
  // not a reason to abort.
  if (highest >= std::numeric_limits<std::size_t>::max() / sizeof(std::string) / 2) return std::nullopt;
  try {
    vocab.tokens.assign(static_cast<std::size_t>(highest) + 1, std::string());
    // Filling in file order lets a later line with the same id replace the earlier one.
    for (const auto& e : entries) vocab.tokens[static_cast<std::size_t>(e.id)] = replace_word_marks(e.token);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  return vocab;
}

std::optional<std::size_t> pick_token(std::span<const float> scores) {
  if (scores.empty()) return std::nullopt;
  std::size_t best = 0;
  // For 1, NaN, 0.5 the index moves to 1, since 1 > NaN is false, then to 2, since NaN > 0.5 is
  // false too.
  for (std::size_t i = 1; i < scores.size(); ++i) {
    // Written as "keep only when strictly greater" so that a NaN never stays.
    if (!(scores[best] > scores[i])) best = i;
  }
  return best;
}

std::string clean_spaces(const std::string& text) {
  // Compiled once, on the first call. The order of alternatives matters: a leading space before a
  // word would also fit the third one, which keeps a space.
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    std::unique_ptr<icu::RegexPattern> p(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("\\A\\s|\\s\\B|(\\s)\\b"), parse, status));
    if (U_FAILURE(status)) p.reset();
    return p;
  }();
  if (!pattern || text.empty()) return text;

  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status)) return text;
  icu::UnicodeString out;
  int32_t copied = 0;
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    out.append(input, copied, start - copied);
    // Group 1 takes part only when a word character follows; otherwise its start is -1 and the
    // white space is dropped. "a , b" loses the first space and keeps the second, giving "a, b".
    if (matcher->start(1, status) >= 0) out.append(static_cast<UChar>(u' '));
    copied = end;
  }
  out.append(input, copied, input.length() - copied);
  std::string result;
  out.toUTF8String(result);
  return result;
}

std::vector<TimedToken> timed_tokens(const std::vector<std::string>& tokens, const std::vector<float>& timestamps) {
  std::vector<TimedToken> out;
  // The shorter length bounds the loop, so surplus entries of either list are ignored.
  const std::size_t n = std::min(tokens.size(), timestamps.size());
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const float start = timestamps[k];
    const float end = k + 1 < n ? timestamps[k + 1] : start + kLastTokenSeconds;
    out.push_back({tokens[k], start, end, trim(tokens[k]).empty()});
  }
  return out;
}

std::vector<TimedWord> group_words(const std::vector<TimedToken>& tokens) {
  std::vector<TimedWord> words;
  // Points into `tokens`, so nothing is copied until a word closes.
  std::vector<const TimedToken*> run;
  // Needs a non-empty run, because it reads front() and back(); both callers check this.
  const auto close = [&] {
    std::string text;
    for (const auto* t : run) {
      std::string_view piece = t->text;
      if (piece.starts_with(kWordMark)) {
        piece.remove_prefix(kWordMark.size());
      } else if (piece.starts_with(' ')) {
        piece.remove_prefix(1);
      }
      text += piece;
    }
    words.push_back({std::string(trim(text)), run.front()->start, run.back()->end});
    run.clear();
  };
  for (const auto& token : tokens) {
    // A blank token neither joins nor ends a word: "▁Dr", ".", " ", "No" becomes "Dr.No".
    if (token.blank) continue;
    const bool starts_word = token.text.starts_with(' ') || token.text.starts_with(kWordMark);
    if (starts_word && !run.empty()) close();
    run.push_back(&token);
  }
  if (!run.empty()) close();
  return words;
}

std::vector<TimedSentence> group_sentences(const std::vector<TimedWord>& words) {
  std::vector<TimedSentence> sentences;
  std::size_t first = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The mark may stand anywhere in the word, so "3.5" also ends a sentence. The last word always
    // closes one, so no words are left over.
    const bool ends = words[i].text.find_first_of(".!?") != std::string::npos || i + 1 == words.size();
    if (!ends) continue;
    TimedSentence s;
    for (std::size_t j = first; j <= i; ++j) {
      if (j > first) s.text += ' ';
      s.text += words[j].text;
    }
    s.start = words[first].start;
    s.end = words[i].end;
    sentences.push_back(std::move(s));
    first = i + 1;
  }
  return sentences;
}

}  // namespace vellacor::speech_engines::parakeet
