#include <cstdlib>
#include <cstring>
#include <vector>

#include "apple_intelligence/system_model.hpp"

namespace vellacor::apple_intelligence {

namespace {

struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// One code point, or the maximal invalid subpart starting at `i`.
Utf8Char decode(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t len = 1;
  for (int k = 0; k < need; ++k) {
    if (i + len >= s.size()) return {0xFFFD, len, false};
    auto b = static_cast<unsigned char>(s[i + len]);
    if (b < lo || b > hi) return {0xFFFD, len, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, len, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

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
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto c = decode(bytes, i);
    if (c.valid)
      out.append(bytes.substr(i, c.len));
    else
      out.append("\xEF\xBF\xBD");
    i += c.len;
  }
  return out;
}

std::string apply_word_limit(std::string text, std::int32_t max_words) {
  if (max_words <= 0) return text;
  std::vector<std::string_view> words;
  std::string_view s(text);
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    auto c = decode(s, i);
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

  if (!text) return failure(record, error ? std::string_view(*error) : kUnknownError);
  record->response = copy_c_string(apply_word_limit(std::move(*text), max_words < 0 ? 0 : max_words));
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
