/*
 * Carries out the post-processing commands of the settings pages and enters them in the command
 * table. The arguments are read by with_texts when they are plain texts, and by the handler itself
 * when one is a boolean or a list. The handler then edits the settings record inside
 * settings::update_settings. Handlers that can refuse an id look it up inside that same callback,
 * so the check and the edit see one record. Success replies with JSON null, except that adding a
 * prompt replies with the new prompt; a refusal replies with its error text.
 */
#include "commands/post_process.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <chrono>

#include "settings/settings.hpp"

namespace vellacor::commands {

namespace {

using desktop::App;
using settings::AppSettings;

CommandResult nothing() { return Json(nullptr); }

// The pointer leads into the vector of `s` and holds only until that vector changes; the callers
// here use it just to test that the id exists. Ids must match exactly, so "Custom" does not find
// "custom".
const settings::PostProcessProvider* find_provider(const AppSettings& s, const std::string& id) {
  for (const auto& p : s.post_process_providers)
    if (p.id == id) return &p;
  return nullptr;
}

std::string provider_not_found(const std::string& id) { return "Provider '" + id + "' not found"; }
std::string prompt_not_found(const std::string& id) { return "Prompt with id '" + id + "' not found"; }

// Runs `change` on a fresh record and writes it only when it succeeds; both
// happen under the store's lock.
CommandResult change_settings(const std::function<std::expected<void, std::string>(AppSettings&)>& change) {
  // Starts out as success. It lives outside the callback because the callback returns only a bool,
  // while the page needs the text of a refusal.
  std::expected<void, std::string> outcome;
  auto report = settings::update_settings([&](AppSettings& s) {
    outcome = change(s);
    return outcome.has_value();
  });
  // A refusal is answered before the report is looked at: the change was not written, and its own
  // text is the reason the page must see.
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
  return nothing();
}

// Reads the listed text arguments in order, then runs `body` with them.
template <std::size_t N, typename F>
Body with_texts(std::array<const char*, N> names, F body) {
  // The returned Body outlives this call in the command table, so `names` and `body` are copied
  // into it. Only the pointers of `names` are copied, so the names must be string literals.
  return [names, body](const App&, const Args& a) -> CommandResult {
    std::array<std::string, N> values;
    for (std::size_t i = 0; i < N; ++i) {
      auto v = a.get<std::string>(names[i]);
      // The first argument that cannot be read ends the call, so `body` only ever runs with all N
      // values filled in.
      if (!v) return std::unexpected(v.error());
      values[i] = std::move(*v);
    }
    return body(values);
  };
}

CommandResult change_base_url(const std::array<std::string, 2>& v) {
  const auto& [provider_id, base_url] = v;
  return change_settings([&](AppSettings& s) -> std::expected<void, std::string> {
    // The lookup yields the entry itself, not just a yes or no, because the label is needed for
    // the refusal and the URL is written through it.
    auto it = std::ranges::find(s.post_process_providers, provider_id, &settings::PostProcessProvider::id);
    if (it == s.post_process_providers.end()) return std::unexpected(provider_not_found(provider_id));
    if (it->id != "custom")
      return std::unexpected("Provider '" + it->label + "' does not allow editing the base URL");
    // Stored exactly as given, with no trimming and no check of its form.
    it->base_url = base_url;
    return {};
  });
}

// Does the work of change_settings by itself for two reasons: it needs the report afterwards to
// learn whether the key was persisted, and it can succeed without writing anything.
CommandResult change_api_key(const std::array<std::string, 2>& v) {
  const auto& [provider_id, api_key] = v;
  std::expected<void, std::string> outcome;
  auto report = settings::update_settings([&](AppSettings& s) {
    // Must come before the assignment below, since operator[] would create an entry for an unknown
    // id.
    if (!find_provider(s, provider_id)) {
      outcome = std::unexpected(provider_not_found(provider_id));
      return false;
    }
    // The pages show the marker in place of a stored key; a form that sends
    // it back unchanged means "keep the key", never "the key is the marker".
    if (api_key == settings::kApiKeyMarker) return false;
    // An empty key is stored as an empty text; the entry stays in the map.
    s.post_process_api_keys[provider_id] = api_key;
    return true;
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // The page gets one error at most: a failed write of the settings hides the message about the
  // key below.
  if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
  // Kept for this run only: the user must know it will be gone after a restart.
  if (!report.api_keys_persisted) return std::unexpected(std::string(settings::kApiKeyNotPersistedError));
  return nothing();
}

CommandResult change_model(const std::array<std::string, 2>& v) {
  const auto& [provider_id, model] = v;
  return change_settings([&](AppSettings& s) -> std::expected<void, std::string> {
    // Keeps operator[] on the next line from adding a model for a provider that is not in the
    // list. The model text itself is not checked.
    if (!find_provider(s, provider_id)) return std::unexpected(provider_not_found(provider_id));
    s.post_process_models[provider_id] = model;
    return {};
  });
}

CommandResult set_provider(const std::array<std::string, 1>& v) {
  const auto& provider_id = v[0];
  return change_settings([&](AppSettings& s) -> std::expected<void, std::string> {
    // The chosen id must be in the list at this moment; an empty text is looked up like any other
    // id and does not clear the choice.
    if (!find_provider(s, provider_id)) return std::unexpected(provider_not_found(provider_id));
    s.post_process_provider_id = provider_id;
    return {};
  });
}

// The id is "prompt_" and the milliseconds since the clock's epoch, so 1700000000000 gives
// "prompt_1700000000000". The page learns the id only from the reply, which is why `prompt` is
// copied into the list and kept whole for the return.
CommandResult add_prompt(const std::array<std::string, 2>& v) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  settings::LLMPrompt prompt{.id = "prompt_" + std::to_string(ms), .name = v[0], .prompt = v[1]};
  settings::update_settings([&](AppSettings& s) { s.post_process_prompts.push_back(prompt); });
  return Json(settings::serialize_llm_prompt(prompt));
}

CommandResult update_prompt(const std::array<std::string, 3>& v) {
  const auto& [id, name, text] = v;
  return change_settings([&](AppSettings& s) -> std::expected<void, std::string> {
    // Finds the first match only: if two prompts share an id, the later one keeps its name and
    // text.
    auto it = std::ranges::find(s.post_process_prompts, id, &settings::LLMPrompt::id);
    if (it == s.post_process_prompts.end()) return std::unexpected(prompt_not_found(id));
    it->name = name;
    it->prompt = text;
    return {};
  });
}

CommandResult delete_prompt(const std::array<std::string, 1>& v) {
  const auto& id = v[0];
  return change_settings([&](AppSettings& s) -> std::expected<void, std::string> {
    auto& prompts = s.post_process_prompts;
    // Checked before the id, so with a single prompt an unknown id also gets this message and not
    // "not found".
    if (prompts.size() <= 1) return std::unexpected(std::string("Cannot delete the last prompt"));
    // Removes each prompt with this id, not just the first. A count of 0 means nothing matched and
    // the list is unchanged.
    if (std::erase_if(prompts, [&](const settings::LLMPrompt& p) { return p.id == id; }) == 0)
      return std::unexpected(prompt_not_found(id));
    // The selection must not name a prompt that is gone. With A, B and C stored and B selected,
    // deleting B selects A, while deleting C leaves B selected. The empty case is real: if all
    // prompts shared the deleted id, none remain and the selection is cleared.
    if (s.post_process_selected_prompt_id == id)
      s.post_process_selected_prompt_id =
          prompts.empty() ? std::nullopt : std::optional<std::string>(prompts.front().id);
    return {};
  });
}

CommandResult select_prompt(const std::array<std::string, 1>& v) {
  const auto& id = v[0];
  return change_settings([&](AppSettings& s) -> std::expected<void, std::string> {
    // A refused id leaves the earlier selection in place.
    if (std::ranges::find(s.post_process_prompts, id, &settings::LLMPrompt::id) == s.post_process_prompts.end())
      return std::unexpected(prompt_not_found(id));
    s.post_process_selected_prompt_id = id;
    return {};
  });
}

// Only the custom provider keeps the flag the user gives it: the built-in
// providers get theirs back from the built-in list at every start.
CommandResult change_structured_output(const App&, const Args& a) {
  // Both arguments are read before the settings are touched, so an unreadable one changes nothing.
  auto provider_id = a.get<std::string>("provider_id");
  if (!provider_id) return std::unexpected(provider_id.error());
  auto enabled = a.get<bool>("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  return change_settings([&](AppSettings& s) -> std::expected<void, std::string> {
    auto it = std::ranges::find(s.post_process_providers, *provider_id, &settings::PostProcessProvider::id);
    if (it == s.post_process_providers.end()) return std::unexpected(provider_not_found(*provider_id));
    if (it->id != "custom")
      return std::unexpected("Provider '" + it->label + "' does not allow changing structured output");
    it->supports_structured_output = *enabled;
    return {};
  });
}

// null gives the built-in filler words of the interface language back; an
// empty list removes no filler words at all.
CommandResult update_custom_filler_words(const App&, const Args& a) {
  // Two layers: the outer one holds a read error, the inner one is empty for null. The inner
  // optional is moved into the record as it is, which keeps null and an empty list apart.
  auto words = a.get_optional<std::vector<std::string>>("words");
  if (!words) return std::unexpected(words.error());
  auto report = settings::update_settings([&](AppSettings& s) { s.custom_filler_words = std::move(*words); });
  if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
  return nothing();
}

// Replaces the whole list and keeps order, blanks and duplicates. One item that is not a text
// fails the read, and the stored list stays.
CommandResult update_custom_words(const App&, const Args& a) {
  auto words = a.get<std::vector<std::string>>("words");
  if (!words) return std::unexpected(words.error());
  auto report = settings::update_settings([&](AppSettings& s) { s.custom_words = std::move(*words); });
  if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
  return nothing();
}

}  // namespace

// The order of the names in each array is the order in which the handler unpacks its values. All
// of them are strings, so a swapped pair would still compile and would store each value in the
// wrong place. The names are in snake case here, while the pages send camel case, such as
// "providerId".
void register_post_process_commands(CommandTable& table) {
  using Names2 = std::array<const char*, 2>;
  using Names1 = std::array<const char*, 1>;
  table.add("change_post_process_base_url_setting", Mode::sync,
            with_texts(Names2{"provider_id", "base_url"}, change_base_url));
  table.add("change_post_process_api_key_setting", Mode::sync,
            with_texts(Names2{"provider_id", "api_key"}, change_api_key));
  table.add("change_post_process_model_setting", Mode::sync,
            with_texts(Names2{"provider_id", "model"}, change_model));
  table.add("set_post_process_provider", Mode::sync, with_texts(Names1{"provider_id"}, set_provider));
  table.add("add_post_process_prompt", Mode::sync, with_texts(Names2{"name", "prompt"}, add_prompt));
  table.add("update_post_process_prompt", Mode::sync,
            with_texts(std::array<const char*, 3>{"id", "name", "prompt"}, update_prompt));
  table.add("delete_post_process_prompt", Mode::sync, with_texts(Names1{"id"}, delete_prompt));
  table.add("set_post_process_selected_prompt", Mode::sync, with_texts(Names1{"id"}, select_prompt));
  // This one and the two below take a list or a boolean, so they read their own arguments instead
  // of going through with_texts.
  table.add("update_custom_words", Mode::sync, update_custom_words);
  table.add("change_post_process_structured_output_setting", Mode::sync, change_structured_output);
  table.add("update_custom_filler_words", Mode::sync, update_custom_filler_words);
}

}  // namespace vellacor::commands
