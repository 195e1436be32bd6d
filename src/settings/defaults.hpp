#pragma once
// The built-in settings: the fresh record and the lists and maps it holds.
// Every call builds new values; nothing is cached, so the interface language
// follows the environment at the time of the call.
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "settings/app_settings.hpp"

namespace vellacor::settings {

// One row per built-in language-model provider, in built-in order. The base
// URLs are configuration values; everything else about the providers follows
// from this table.
struct BuiltinProvider {
  std::string_view id;
  std::string_view label;
  std::string_view base_url;
  bool allow_base_url_edit;
  std::string_view models_endpoint;  // empty: the provider has no model list
  bool supports_structured_output;
  std::string_view default_model;
};

inline constexpr std::array<BuiltinProvider, 8> kBuiltinProviders{{
    {"openai", "OpenAI", "https://api.openai.com/v1", false, "/models", true, ""},
    {"zai", "Z.AI", "https://api.z.ai/api/paas/v4", false, "/models", true, ""},
    {"openrouter", "OpenRouter", "https://openrouter.ai/api/v1", false, "/models", true, ""},
    {"anthropic", "Anthropic", "https://api.anthropic.com/v1", false, "/models", false, ""},
    {"groq", "Groq", "https://api.groq.com/openai/v1", false, "/models", false, ""},
    {"cerebras", "Cerebras", "https://api.cerebras.ai/v1", false, "/models", true, ""},
    // The on-device system model is never fetched; its URL only names it.
    {"apple_intelligence", "Apple Intelligence", "apple-intelligence://on-device", false, "", true,
     "Apple Intelligence"},
    {"custom", "Custom", "http://localhost:11434/v1", true, "/models", false, ""},
}};

AppSettings default_app_settings();
std::map<std::string, ShortcutBinding> default_bindings();
std::vector<PostProcessProvider> default_post_process_providers();
std::map<std::string, std::string> default_post_process_api_keys();
std::map<std::string, std::string> default_post_process_models();
std::vector<LLMPrompt> default_post_process_prompts();
// The model a provider id starts with: "Apple Intelligence" for the on-device
// provider, else empty.
std::string default_post_process_model(std::string_view provider_id);

// The user's preferred interface language as a language tag ("pt-BR"), from
// LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG in that order; "en"
// when none names a language.
std::string default_app_language();
// The same rule over given values (nullptr for an unset variable).
std::string app_language_from_locale(const char* language, const char* lc_all, const char* lc_messages,
                                     const char* lang);

}  // namespace vellacor::settings
