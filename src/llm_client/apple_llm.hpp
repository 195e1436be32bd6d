#pragma once
// The back end's side of the on-device model module: texts in, the answer or
// an error text out, the module's record always freed.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "apple_intelligence/apple_intelligence.h"

namespace vellacor::llm_client {

// The module's three entry points; tests put a module of their own here.
struct AppleLlmModule {
  std::int32_t (*is_available)();
  AppleLLMResponse* (*process)(const char* system_prompt, const char* user_content, std::int32_t max_words);
  void (*free_response)(AppleLLMResponse*);
};

// The linked module (on Linux it reports no model).
const AppleLlmModule& system_apple_llm_module();

// True exactly when the module answers 1.
bool apple_intelligence_available(const AppleLlmModule& module = system_apple_llm_module());

// Blocks until the module answers. A text holding NUL is refused before the
// module is called.
std::expected<std::string, std::string> process_text_with_apple_llm(
    std::string_view system_prompt, std::string_view user_content, std::int32_t word_limit,
    const AppleLlmModule& module = system_apple_llm_module());

// The word limit configured as the provider's model text: trimmed, a signed
// 32-bit decimal number, else 0 (no limit): "Apple Intelligence" gives 0.
std::int32_t word_limit_from_model_text(std::string_view model);

}  // namespace vellacor::llm_client
