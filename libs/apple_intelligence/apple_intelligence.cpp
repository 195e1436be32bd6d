/*
 * Runs one prompt against a system language model and packs the outcome into a malloc'd C record.
 * The C entry points hand the platform's model to run_system_model, which repairs both inputs to
 * valid UTF-8, asks for a structured answer and then, if refused, a plain one, applies the word
 * limit and copies the result. Exceptions from the model calls become an error message in the
 * record instead of crossing the C boundary. Since platform_system_model returns null, a request
 * through the C interface takes the not-available path.
 */
#include "core/utf8.hpp"
#include <cstdlib>
#include <cstring>
#include <vector>

#include "apple_intelligence/system_model.hpp"

namespace vellacor::apple_intelligence {

namespace {

using core::Utf8Char;
Utf8Char decode(std::string_view s, std::size_t i) { return core::decode_utf8(s, i); }
bool is_white_space(char32_t c) { return core::is_unicode_white_space(c); }

// Uses malloc because free_apple_llm_response releases both texts with free; the caller gets null
// when memory runs out.
char* copy_c_string(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

AppleLLMResponse* failure(AppleLLMResponse* record, std::string_view message) {
  record->error_message = copy_c_string(message);
  return record;
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  return core::to_valid_utf8(bytes);
}

std::string apply_word_limit(std::string text, std::int32_t max_words) {
  if (max_words <= 0) return text;
  std::vector<std::string_view> words;
  std::string_view s(text);
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    auto c = decode(s, i);
    // A byte that does not decode counts as part of a word, so malformed text does not split one.
    bool space = c.valid && is_white_space(c.cp);
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += c.len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  // The views in words point into text, so text must stay unchanged until the join below. With "a
  // b c", a limit of 3 returns the double space untouched, while 2 gives "a b".
  if (words.size() <= static_cast<std::size_t>(max_words)) return text;
  std::string out;
  for (std::int32_t k = 0; k < max_words; ++k) {
    if (k) out += ' ';
    out += words[static_cast<std::size_t>(k)];
  }
  return out;
}

AppleLLMResponse* run_system_model(SystemModel* model, const char* system_prompt, const char* user_content,
                                   std::int32_t max_words) {
  const std::string instructions = repair_utf8(system_prompt ? system_prompt : "");
  const std::string prompt = repair_utf8(user_content ? user_content : "");
  // calloc leaves success at 0 and both pointers null, so failure() only has to set the message.
  auto* record = static_cast<AppleLLMResponse*>(std::calloc(1, sizeof(AppleLLMResponse)));
  if (!record) return nullptr;
  if (!model || !model->is_available()) return failure(record, kNotAvailable);

  std::optional<std::string> text;
  std::optional<std::string> error;
  try {
    auto session = model->open_session(instructions);
    if (session) {
      // A refused structured answer is retried as plain text on the same
      // session; only the second failure is reported.
      ModelReply reply = session->respond_structured(prompt);
      if (!reply) reply = session->respond_plain(prompt);
      if (reply)
        text = std::move(*reply);
      else
        error = std::move(reply.error());
    }
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
  }

  // Neither value is set when open_session returned null or something other than a std::exception
  // was thrown; both cases report kUnknownError, as does a refusal with no description.
  if (!text) return failure(record, error ? std::string_view(*error) : kUnknownError);
  record->response = copy_c_string(apply_word_limit(std::move(*text), max_words < 0 ? 0 : max_words));
  // An empty answer still yields a one-byte copy, so only a failed allocation leaves success at 0
  // here.
  record->success = record->response ? 1 : 0;
  if (!record->response) return failure(record, "out of memory");
  return record;
}

SystemModel* platform_system_model() { return nullptr; }

}  // namespace vellacor::apple_intelligence

extern "C" {

int32_t is_apple_intelligence_available(void) {
  auto* model = vellacor::apple_intelligence::platform_system_model();
  return model && model->is_available() ? 1 : 0;
}

AppleLLMResponse* process_text_with_system_prompt_apple(const char* system_prompt, const char* user_content,
                                                        int32_t max_words) {
  return vellacor::apple_intelligence::run_system_model(vellacor::apple_intelligence::platform_system_model(),
                                                        system_prompt, user_content, max_words);
}

void free_apple_llm_response(AppleLLMResponse* response) {
  if (!response) return;
  std::free(response->response);
  std::free(response->error_message);
  std::free(response);
}

}  // extern "C"
