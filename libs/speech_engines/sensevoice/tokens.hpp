#pragma once
// The token table of a SenseVoice model ("tokens.txt": one "<text> <id>"
// per line) and the base64 form in which Nano models store token texts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "speech_engines/sensevoice/error.hpp"

namespace vellacor::speech_engines::sense_voice {

using TokenTable = std::unordered_map<std::int64_t, std::string>;

// Lines are trimmed and cut at their last white space into text and id; a
// line without white space or with an id that is not a decimal integer is
// skipped; a later id replaces an earlier one.
TokenTable parse_tokens(std::string_view text);

// Reads the file, which must be valid UTF-8 (else an Io error), and parses it.
std::expected<TokenTable, SenseVoiceError> load_tokens(const std::filesystem::path& path);

// Strict standard base64 (padding required, no stray bits); nullopt when the
// text is not canonical base64.
std::optional<std::string> decode_base64(std::string_view text);

// Replaces every token text that is canonical base64 of valid UTF-8 by its
// decoded form; other texts stay as they are.
void decode_base64_tokens(TokenTable& tokens);

bool is_valid_utf8(std::string_view bytes);
// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s);

}  // namespace vellacor::speech_engines::sense_voice
