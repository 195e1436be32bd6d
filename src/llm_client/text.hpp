#pragma once
// Text helpers around language-model requests.
#include <string>
#include <string_view>

namespace vellacor::llm_client {

inline constexpr std::string_view kOutputPlaceholder = "${output}";

// Removes U+200B, U+200C, U+200D and U+FEFF; nothing else changes.
std::string strip_zero_width_characters(std::string_view text);

// Every "${output}" replaced by `transcription`, left to right, verbatim.
std::string replace_output_placeholder(std::string_view prompt, std::string_view transcription);

// Every "${output}" removed, then white space trimmed from both ends: the
// system prompt of a structured request and of the on-device model.
std::string prompt_without_placeholder(std::string_view prompt);

// Unicode white space trimmed from both ends.
std::string_view trim_whitespace(std::string_view text);

// Invalid UTF-8 sequences become U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace vellacor::llm_client
