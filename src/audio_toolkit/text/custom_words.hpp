#pragma once
// Custom-word correction: a word, or a run of up to three words, that is
// spelled or sounds like one of the user's custom words is replaced by that
// word as the user wrote it.
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vellacor::audio_toolkit::text {

inline constexpr double kDefaultWordCorrectionThreshold = 0.18;

// Replaces every matching window of `text`; a window matches when its best
// score is strictly below `threshold`, ties going to the earlier custom
// word. Text outside the replaced windows, white space included, is kept
// byte for byte.
std::string correct_custom_words(std::string_view text, std::span<const std::string> custom_words,
                                 double threshold = kDefaultWordCorrectionThreshold);

// The leading and trailing runs of non-alphanumeric characters of `word`,
// as views into it. A word without any alphanumeric character is both.
std::pair<std::string_view, std::string_view> split_affixes(std::string_view word);

}  // namespace vellacor::audio_toolkit::text
