/*
 * Reads the table that maps token ids to strings and, on request, decodes its strings from base64.
 * Loading checks the whole file for valid UTF-8 before parsing it line by line, and a malformed
 * line is skipped while an unreadable file is an error. The UTF-8 and trimming helpers step
 * through text by decoded character, so multi-byte white space is recognised too.
 */
#include "speech_engines/sensevoice/tokens.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/utf8.hpp"

namespace vellacor::speech_engines::sense_voice {

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = core::decode_utf8(bytes, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

// Scans forward only, as characters vary in length: `end` moves past each character that is not
// white space, so trailing space is never included. For " a b " it goes from 1 to 2 to 4, giving
// "a b". Invalid bytes count as text. The result is a view into `s`.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto c = core::decode_utf8(s, begin);
    if (!c.valid || !core::is_unicode_white_space(c.cp)) break;
    begin += c.len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const auto c = core::decode_utf8(s, i);
    i += c.len;
    if (!c.valid || !core::is_unicode_white_space(c.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

namespace {

// An optional sign and decimal digits, nothing else.
std::optional<std::int64_t> parse_id(std::string_view s) {
  // from_chars takes a minus but no plus; the inner check keeps "+-5" from being read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

TokenTable parse_tokens(std::string_view text) {
  TokenTable tokens;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty()) continue;
    // The start of the last white-space character.
    std::optional<std::size_t> cut;
    std::size_t cut_len = 0;
    // The last white space is the separator because a token may contain spaces itself: "a b 7"
    // maps 7 to "a b".
    for (std::size_t i = 0; i < line.size();) {
      const auto c = core::decode_utf8(line, i);
      if (c.valid && core::is_unicode_white_space(c.cp)) {
        cut = i;
        cut_len = c.len;
      }
      i += c.len;
    }
    if (!cut) continue;
    const auto id = parse_id(line.substr(*cut + cut_len));
    if (!id) continue;
    // When an id occurs twice, the later line wins.
    tokens.insert_or_assign(*id, std::string(line.substr(0, *cut)));
  }
  return tokens;
}

std::expected<TokenTable, SenseVoiceError> load_tokens(const std::filesystem::path& path) {
  // A directory opens as a stream but reads as empty; it is no token file.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return std::unexpected(SenseVoiceError::io(std::make_error_code(std::errc::is_a_directory).message()));
  }
  std::ifstream in(path, std::ios::binary);
  // errno must be read right after the failed open, before another call can change it.
  if (!in) return std::unexpected(SenseVoiceError::io(std::error_code(errno, std::generic_category()).message()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(SenseVoiceError::io(std::error_code(errno, std::generic_category()).message()));
  if (!is_valid_utf8(bytes)) return std::unexpected(SenseVoiceError::io("stream did not contain valid UTF-8"));
  return parse_tokens(bytes);
}

// Strict decoding: one bad character, misplaced padding or a length that is not a multiple of 4
// rejects the whole text. Empty text decodes to an empty string.
std::optional<std::string> decode_base64(std::string_view text) {
  static constexpr auto kValues = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    return v;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t padding = 0;
    if (last) {
      if (text[i + 3] == '=') ++padding;
      // The second '=' counts only when the final character is one as well.
      if (padding == 1 && text[i + 2] == '=') ++padding;
    }
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < 4 - padding) {
        v = kValues[static_cast<unsigned char>(text[i + k])];
        if (v < 0) return std::nullopt;  // '=' inside the text lands here too
      }
      // Four 6-bit values make 24 bits, with padding as zero. "TWE=" gives 0x4D6100, so the bytes
      // 4D 61 ("Ma") come out; "TWF=" gives 0x4D6140, whose leftover bits are not zero, and is
      // rejected.
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // Bits below the last whole byte must be zero in canonical base64.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

// Entries that do not decode, or decode to invalid UTF-8, keep their text, so ids and table size
// stay the same.
void decode_base64_tokens(TokenTable& tokens) {
  for (auto& [id, text] : tokens) {
    auto decoded = decode_base64(text);
    if (decoded && is_valid_utf8(*decoded)) text = std::move(*decoded);
  }
}

}  // namespace vellacor::speech_engines::sense_voice
