/*
 * Prepares text for language-model requests and cleans text that comes back: it removes zero-width
 * characters, fills or removes the output placeholder, trims white space and repairs UTF-8. Both
 * placeholder functions share one replacement loop; trimming and repair are passed on to core.
 */
#include "llm_client/text.hpp"

#include <array>

#include "core/utf8.hpp"

namespace vellacor::llm_client {

namespace {

// Searches only the original text and resumes after each hit, so inserted text is not searched
// again. `needle` must not be empty: it would be found at `pos` each time and the loop would not
// advance.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(needle, pos)) != std::string_view::npos; pos = hit + needle.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(with);
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string strip_zero_width_characters(std::string_view text) {
  // In UTF-8 these are three-byte sequences that cannot start inside another
  // character, so a byte-level search is exact.
  static constexpr std::array<std::string_view, 4> kZeroWidth = {"\u200b", "\u200c", "\u200d", "\ufeff"};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool skipped = false;
    // U+200B to U+200D begin with 0xE2 and U+FEFF with 0xEF, so other bytes skip the comparisons.
    if (static_cast<unsigned char>(text[i]) == 0xE2 || static_cast<unsigned char>(text[i]) == 0xEF) {
      for (auto zw : kZeroWidth)
        if (text.substr(i, zw.size()) == zw) {
          i += zw.size();
          skipped = true;
          break;
        }
    }
    if (!skipped) out.push_back(text[i++]);
  }
  return out;
}

std::string replace_output_placeholder(std::string_view prompt, std::string_view transcription) {
  return replace_all(prompt, kOutputPlaceholder, transcription);
}

std::string prompt_without_placeholder(std::string_view prompt) {
  auto removed = replace_all(prompt, kOutputPlaceholder, "");
  // Trimming yields a view, so it is copied before `removed` goes out of scope.
  return std::string(trim_whitespace(removed));
}

std::string_view trim_whitespace(std::string_view text) { return core::trim_unicode_white_space(text); }

std::string to_valid_utf8(std::string_view bytes) {
  return core::to_valid_utf8(bytes);
}

}  // namespace vellacor::llm_client
