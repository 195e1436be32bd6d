#pragma once
// What the module needs of a system language model, and the module's own
// logic on top of it: availability, structured request with a plain-text
// fallback, the word limit and the C record. The platform supplies the model;
// on Linux there is none.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apple_intelligence/apple_intelligence.h"

namespace vellacor::apple_intelligence {

inline constexpr std::string_view kNotAvailable = "Apple Intelligence is not currently available on this device.";
inline constexpr std::string_view kUnknownError = "Unknown error";

// The text of one answer, or the failure's description (none when the
// failure carried no description).
using ModelReply = std::expected<std::string, std::optional<std::string>>;

class SystemModelSession {
 public:
  virtual ~SystemModelSession() = default;
  // Structured output: the `cleanedText` of a generated CleanedTranscript.
  virtual ModelReply respond_structured(std::string_view prompt) = 0;
  virtual ModelReply respond_plain(std::string_view prompt) = 0;
};

class SystemModel {
 public:
  virtual ~SystemModel() = default;
  virtual bool is_available() = 0;
  // A session with no tools and `instructions` as its system prompt.
  virtual std::unique_ptr<SystemModelSession> open_session(std::string_view instructions) = 0;
};

// The platform's model, or null when the platform has none (Linux).
SystemModel* platform_system_model();

// The body of process_text_with_system_prompt_apple over a given model (null:
// not available). Null texts read as empty.
AppleLLMResponse* run_system_model(SystemModel* model, const char* system_prompt, const char* user_content,
                                   std::int32_t max_words);

// A limit above 0 keeps the first `max_words` white-space separated words,
// joined with single spaces, when the text has more; otherwise the text is
// returned exactly as it is.
std::string apply_word_limit(std::string text, std::int32_t max_words);

// Invalid UTF-8 sequences become U+FFFD.
std::string repair_utf8(std::string_view bytes);

}  // namespace vellacor::apple_intelligence
