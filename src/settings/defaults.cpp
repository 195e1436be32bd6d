/*
 * Builds the settings a new user starts with. default_app_settings puts the record together from
 * the other functions, and the provider list, key map and model map are all derived from
 * kBuiltinProviders, so a row added there appears in all three. The interface language is worked
 * out from locale variables, in a function that takes them as arguments so that it can be run
 * without touching the environment.
 */
#include "settings/defaults.hpp"

#include <cstdlib>

namespace vellacor::settings {
namespace {

constexpr std::string_view kDefaultPrompt =
    "Clean this transcript:\n"
    "1. Fix spelling, capitalization, and punctuation errors\n"
    "2. Convert number words to digits (twenty-five \u2192 25, ten percent \u2192 10%, five dollars \u2192 $5)\n"
    "3. Replace spoken punctuation with symbols (period \u2192 ., comma \u2192 ,, question mark \u2192 ?)\n"
    "4. Remove filler words (um, uh, like as filler)\n"
    "5. Keep the language in the original version (if it was french, keep it in french for example)\n"
    "\n"
    "Preserve exact meaning and word order. Do not paraphrase or reorder content.\n"
    "\n"
    "Return only the cleaned transcript.\n"
    "\n"
    "Transcript:\n"
    "${output}";

// keys is used twice, so a fresh binding starts with its current keys equal to its default keys.
ShortcutBinding binding(std::string id, std::string name, std::string description, std::string keys) {
  return ShortcutBinding{std::move(id), std::move(name), std::move(description), keys, keys};
}

// A locale value ("pt_BR.UTF-8@euro") as a language tag, or empty when it
// names no language.
std::string tag_of(std::string_view value) {
  // The cut comes before the comparison so that "C.UTF-8" also counts as "C". "pt_BR.UTF-8@euro"
  // becomes "pt_BR" here and "pt-BR" below.
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") return {};
  std::string tag(value);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

}  // namespace

std::map<std::string, ShortcutBinding> default_bindings() {
  std::map<std::string, ShortcutBinding> out;
  for (auto b : {
           binding("transcribe", "Transcribe", "Converts your speech into text.", "fn"),
           binding("transcribe_with_post_process", "Transcribe with Post-Processing",
                   "Converts your speech into text and applies AI post-processing.", "option+shift+space"),
           binding("cancel", "Cancel", "Cancels the current recording.", "escape"),
           binding("toggle_chat", "Toggle Chat", "Opens or closes the voice chat overlay.", "ctrl+option+space"),
       }) {
    // The key is copied out first because b, which holds the same id, is moved from in the next
    // line.
    auto id = b.id;
    out.emplace(std::move(id), std::move(b));
  }
  return out;
}

std::vector<PostProcessProvider> default_post_process_providers() {
  std::vector<PostProcessProvider> out;
  out.reserve(kBuiltinProviders.size());
  for (const auto& p : kBuiltinProviders) {
    // An empty models_endpoint in the table becomes no value, as for apple_intelligence, not an
    // empty path.
    out.push_back(PostProcessProvider{
        std::string(p.id), std::string(p.label), std::string(p.base_url), p.allow_base_url_edit,
        p.models_endpoint.empty() ? std::nullopt : std::optional<std::string>(p.models_endpoint),
        p.supports_structured_output});
  }
  return out;
}

std::map<std::string, std::string> default_post_process_api_keys() {
  std::map<std::string, std::string> out;
  // Each built-in provider gets an entry, so an empty text stands for a key not yet set.
  for (const auto& p : kBuiltinProviders) out.emplace(p.id, "");
  return out;
}

std::string default_post_process_model(std::string_view provider_id) {
  for (const auto& p : kBuiltinProviders)
    if (p.id == provider_id) return std::string(p.default_model);
  // An unknown id and a provider without a default model give the same empty result.
  return {};
}

std::map<std::string, std::string> default_post_process_models() {
  std::map<std::string, std::string> out;
  for (const auto& p : kBuiltinProviders) out.emplace(p.id, p.default_model);
  return out;
}

std::vector<LLMPrompt> default_post_process_prompts() {
  return {LLMPrompt{"default_improve_transcriptions", "Improve Transcriptions", std::string(kDefaultPrompt)}};
}

std::string app_language_from_locale(const char* language, const char* lc_all, const char* lc_messages,
                                     const char* lang) {
  // LANGUAGE is a colon-separated list of preferences; the first one counts.
  if (language) {
    std::string_view list(language);
    // Entries that name no language are passed over: "C:pt_BR:en" skips "C" and returns "pt-BR".
    // If no entry gives a tag, the search goes on with the other variables.
    while (!list.empty()) {
      auto end = list.find(':');
      if (auto tag = tag_of(list.substr(0, end)); !tag.empty()) return tag;
      if (end == std::string_view::npos) break;
      list.remove_prefix(end + 1);
    }
  }
  for (const char* v : {lc_all, lc_messages, lang}) {
    if (!v) continue;
    // "C" or "POSIX" does not end the search: with LC_ALL=C and LANG=de_DE.UTF-8 the result is
    // "de-DE".
    if (auto tag = tag_of(v); !tag.empty()) return tag;
  }
  return "en";
}

std::string default_app_language() {
  return app_language_from_locale(std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                  std::getenv("LANG"));
}

AppSettings default_app_settings() {
  // Fields not set below keep the initial values AppSettings gives them.
  AppSettings s;
  s.bindings = default_bindings();
  s.selected_language = "auto";
  s.custom_words = {};
  // Has to be an id from kBuiltinProviders, so that the providers, keys and models below have an
  // entry for it.
  s.post_process_provider_id = "openai";
  s.post_process_api_keys = default_post_process_api_keys();
  s.post_process_providers = default_post_process_providers();
  s.post_process_models = default_post_process_models();
  s.post_process_prompts = default_post_process_prompts();
  s.app_language = default_app_language();
  return s;
}

}  // namespace vellacor::settings
