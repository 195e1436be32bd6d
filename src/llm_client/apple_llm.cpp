/*
 * Passes two texts and a word limit through a C table of functions and turns the record that comes
 * back into a string or an error. The texts are checked and copied first, then the module runs,
 * and its record is read and freed before the result reaches the caller. The table is a parameter,
 * so another module can take the linked one's place.
 */
#include "llm_client/apple_llm.hpp"

#include <charconv>
#include <memory>

#include "llm_client/text.hpp"

namespace vellacor::llm_client {

namespace {

std::expected<std::string, std::string> to_c_string(std::string_view text) {
  // A C string ends at its first NUL, so the module would see the text cut short without notice.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected("nul byte found in provided data at position: " + std::to_string(nul));
  return std::string(text);
}

}  // namespace

const AppleLlmModule& system_apple_llm_module() {
  static const AppleLlmModule module{&is_apple_intelligence_available, &process_text_with_system_prompt_apple,
                                     &free_apple_llm_response};
  return module;
}

bool apple_intelligence_available(const AppleLlmModule& module) { return module.is_available() == 1; }

std::expected<std::string, std::string> process_text_with_apple_llm(std::string_view system_prompt,
                                                                    std::string_view user_content,
                                                                    std::int32_t word_limit,
                                                                    const AppleLlmModule& module) {
  auto system_c = to_c_string(system_prompt);
  if (!system_c) return std::unexpected(system_c.error());
  auto user_c = to_c_string(user_content);
  if (!user_c) return std::unexpected(user_c.error());

  auto free_record = [&module](AppleLLMResponse* r) { module.free_response(r); };
  // Frees the record on every return below, after its text has been copied into the result.
  // unique_ptr skips its deleter for a null pointer, so a null record is never passed to
  // free_response.
  std::unique_ptr<AppleLLMResponse, decltype(free_record)> record(
      module.process(system_c->c_str(), user_c->c_str(), word_limit), free_record);
  if (!record) return std::unexpected(std::string("Null response from Apple LLM"));
  if (record->success != 1)
    return std::unexpected(record->error_message ? to_valid_utf8(record->error_message) : std::string("Unknown error"));
  return record->response ? to_valid_utf8(record->response) : std::string();
}

std::int32_t word_limit_from_model_text(std::string_view model) {
  auto text = trim_whitespace(model);
  // One optional sign, then digits only. from_chars takes a '-' but no '+'.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // With the plus removed, "+-5" would otherwise be read as -5; "++5" and a lone "+" end here as
  // well.
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return 0;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range sets ec, and "12a" stops at the 'a' before the end; both give 0, not a partial
  // number.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace vellacor::llm_client
