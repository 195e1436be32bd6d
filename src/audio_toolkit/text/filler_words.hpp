#pragma once
// Filler-word removal: hesitation sounds go, stutters of very short words
// collapse, and every line is left with single spaces and no outer blanks.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellacor::audio_toolkit::text {

// The built-in list for an interface language such as "en", "de-DE" or
// "zh_Hans": the part before the first '-' or '_' picks the list when it is
// one of the two-letter codes that have one (lower case only); anything
// else gets the default list.
std::span<const std::string_view> builtin_filler_words(std::string_view app_language);

// A present `custom_filler_words`, even an empty one, replaces the built-in
// lists. Blank custom entries are skipped: as patterns they would match at
// every word boundary and strip punctuation from the whole text. Lines
// (split at LF) keep their breaks; a CR before an LF is white space of its
// line and goes.
std::string remove_filler_words(std::string_view text, std::string_view app_language,
                                std::optional<std::span<const std::string>> custom_filler_words = std::nullopt);

}  // namespace vellacor::audio_toolkit::text
