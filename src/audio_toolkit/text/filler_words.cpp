#include "audio_toolkit/text/filler_words.hpp"

#include <fmt/format.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio_toolkit/text/unicode.hpp"

namespace vellacor::audio_toolkit::text {
namespace {

using namespace std::string_view_literals;

constexpr std::array kEnglish = {"uh"sv, "um"sv,  "uhm"sv, "umm"sv, "uhh"sv, "uhhh"sv, "ah"sv, "hmm"sv,
                                 "hm"sv, "mmm"sv, "mm"sv,  "mh"sv,  "eh"sv,  "ehh"sv,  "ha"sv};
constexpr std::array kSpanish = {"ehm"sv, "mmm"sv, "hmm"sv, "hm"sv};
constexpr std::array kPortuguese = {"ahm"sv, "hmm"sv, "mmm"sv, "hm"sv};
constexpr std::array kFrench = {"euh"sv, "hmm"sv, "hm"sv, "mmm"sv};
constexpr std::array kGerman = {"äh"sv, "ähm"sv, "hmm"sv, "hm"sv, "mmm"sv};
constexpr std::array kItalianCzech = {"ehm"sv, "hmm"sv, "mmm"sv, "hm"sv};
constexpr std::array kPolishTurkishVietnamese = {"hmm"sv, "mmm"sv, "hm"sv};
constexpr std::array kRussianUkrainian = {"хм"sv, "ммм"sv, "hmm"sv, "mmm"sv};
constexpr std::array kEastAsianArabic = {"hmm"sv, "mmm"sv};
constexpr std::array kDefault = {"uh"sv,  "uhm"sv, "umm"sv, "uhh"sv, "uhhh"sv, "ah"sv,
                                 "hmm"sv, "hm"sv,  "mmm"sv, "mm"sv,  "mh"sv,   "ehh"sv};

struct LanguageList {
  std::string_view code;
  std::span<const std::string_view> words;
};

constexpr std::array kLanguages = {
    LanguageList{"en", kEnglish},
    LanguageList{"es", kSpanish},
    LanguageList{"pt", kPortuguese},
    LanguageList{"fr", kFrench},
    LanguageList{"de", kGerman},
    LanguageList{"it", kItalianCzech},
    LanguageList{"cs", kItalianCzech},
    LanguageList{"pl", kPolishTurkishVietnamese},
    LanguageList{"tr", kPolishTurkishVietnamese},
    LanguageList{"vi", kPolishTurkishVietnamese},
    LanguageList{"ru", kRussianUkrainian},
    LanguageList{"uk", kRussianUkrainian},
    LanguageList{"ar", kEastAsianArabic},
    LanguageList{"ja", kEastAsianArabic},
    LanguageList{"ko", kEastAsianArabic},
    LanguageList{"zh", kEastAsianArabic},
};

bool is_blank(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (!unicode::is_white_space(unicode::next(s, pos))) return false;
  }
  return true;
}

// The word between word boundaries, case-insensitive, with at most one
// following comma or full stop. Each character is written as a one-element
// class: that quotes every meta character, and a class compares single
// characters under simple case folding, where a literal string would also
// let "ß" match "ss".
std::unique_ptr<icu::RegexPattern> filler_pattern(std::string_view word) {
  std::string pattern = "(?i)\\b";
  for (const char32_t c : unicode::decode(word)) pattern += fmt::format("[\\x{{{:x}}}]", static_cast<std::uint32_t>(c));
  pattern += "\\b[,.]?";
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
  if (U_FAILURE(status)) return nullptr;
  return compiled;
}

struct Filler {
  std::shared_ptr<const icu::RegexPattern> pattern;
  std::unique_ptr<icu::RegexMatcher> matcher;
};

// The compiled patterns of the last word list: the list rarely changes,
// and compiling costs more than matching a whole dictation. A compiled
// pattern is immutable and serves several threads; each call makes its own
// matchers, which hold the per-search state.
struct CompiledList {
  std::vector<std::string> words;
  std::vector<std::shared_ptr<const icu::RegexPattern>> patterns;  // null: rejected by the engine
};

std::shared_ptr<const CompiledList> compiled_list(std::span<const std::string_view> words) {
  static std::mutex mutex;
  static std::shared_ptr<const CompiledList> cached;
  std::shared_ptr<const CompiledList> last;
  {
    std::lock_guard lock(mutex);
    last = cached;
  }
  if (last && std::equal(last->words.begin(), last->words.end(), words.begin(), words.end())) return last;
  auto built = std::make_shared<CompiledList>();
  for (const auto word : words) {
    built->words.emplace_back(word);
    built->patterns.push_back(filler_pattern(word));
  }
  std::lock_guard lock(mutex);
  cached = built;
  return built;
}

std::vector<Filler> build_fillers(std::span<const std::string_view> words) {
  const auto list = compiled_list(words);
  std::vector<Filler> fillers;
  fillers.reserve(words.size());
  for (const auto& pattern : list->patterns) {
    if (!pattern) continue;  // a custom word the engine rejects is left out
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(status));
    if (U_FAILURE(status)) continue;
    fillers.push_back(Filler{pattern, std::move(matcher)});
  }
  return fillers;
}

// No match reaches across a line feed (a filler without one, then at most
// a comma or full stop), and a line feed is a word boundary just as the end
// of a line is, so one pass over the whole text equals one per line.
std::string strip_fillers(std::string_view text, std::vector<Filler>& fillers) {
  if (fillers.empty() || text.empty()) return std::string(text);
  icu::UnicodeString current =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  static const icu::UnicodeString kNothing;
  for (auto& filler : fillers) {
    UErrorCode status = U_ZERO_ERROR;
    filler.matcher->reset(current);
    icu::UnicodeString stripped = filler.matcher->replaceAll(kNothing, status);
    // The matcher keeps a reference to its input; point it away before the
    // input changes.
    filler.matcher->reset(kNothing);
    if (U_SUCCESS(status)) current = std::move(stripped);
  }
  std::string out;
  current.toUTF8String(out);
  return out;
}

// A word of at most two bytes, all letters, repeated three or more times in
// a row is kept once: "I I I mean" -> "I mean". A pair is left alone.
std::string collapse_stutters(const std::vector<std::string_view>& words) {
  std::string out;
  std::vector<std::string> lower;
  lower.reserve(words.size());
  for (const auto word : words) lower.push_back(unicode::to_lower(word));
  auto is_short_word = [](const std::string& s) {
    if (s.size() > 2) return false;
    for (std::size_t pos = 0; pos < s.size();) {
      if (!unicode::is_alphabetic(unicode::next(s, pos))) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < words.size();) {
    std::size_t run = 1;
    if (is_short_word(lower[i])) {
      while (i + run < words.size() && lower[i + run] == lower[i]) ++run;
      if (run < 3) run = 1;
    }
    if (i > 0) out += ' ';
    out += words[i];
    i += run;
  }
  return out;
}

}  // namespace

std::span<const std::string_view> builtin_filler_words(std::string_view app_language) {
  const std::string_view base = app_language.substr(0, app_language.find_first_of("-_"));
  for (const auto& entry : kLanguages) {
    if (entry.code == base) return entry.words;
  }
  return kDefault;
}

std::string remove_filler_words(std::string_view text, std::string_view app_language,
                                std::optional<std::span<const std::string>> custom_filler_words) {
  std::vector<std::string_view> words;
  if (custom_filler_words) {
    for (const auto& word : *custom_filler_words) {
      // An entry with a line feed can never match inside one line.
      if (!is_blank(word) && word.find('\n') == std::string::npos) words.push_back(word);
    }
  } else {
    const auto builtin = builtin_filler_words(app_language);
    words.assign(builtin.begin(), builtin.end());
  }
  auto fillers = build_fillers(words);

  const std::string stripped = strip_fillers(text, fillers);
  const std::string_view rest = stripped;
  std::string out;
  out.reserve(rest.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rest.find('\n', start);
    const std::string_view line = rest.substr(start, end == std::string_view::npos ? end : end - start);
    out += collapse_stutters(unicode::split_white_space(line));
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace vellacor::audio_toolkit::text
