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

// Replaces every matching window of `text`, left to right. A window is one
// to three words starting at a word with a letter or digit; its candidate
// is the words stripped of leading and trailing non-alphanumerics, lower
// case, joined. It matches a custom word
// when its score (edit distance over the longer byte length, times 0.3 when
// both sound alike) is strictly below `threshold`; ties go to the earlier
// custom word. Of the window sizes that match at one word, the lowest score
// wins, the shorter window on a tie. The replacement takes the case of the
// window's first word and keeps that word's leading and the last word's
// trailing punctuation. Text outside replaced windows, white space and line
// breaks included, is kept byte for byte.
std::string correct_custom_words(std::string_view text, std::span<const std::string> custom_words,
                                 double threshold = kDefaultWordCorrectionThreshold);

// The leading and trailing runs of non-alphanumeric characters of `word`,
// as views into it. A word without any alphanumeric character is both.
std::pair<std::string_view, std::string_view> split_affixes(std::string_view word);

}  // namespace vellacor::audio_toolkit::text
