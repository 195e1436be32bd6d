/*
 * Writes an AppSettings out in three ways: a JSON value for the store, JSON text for the pages and
 * a one-line debug text. Both JSON forms come from the to_json template, where J sets the key
 * order and Form sets how the volume and the API keys are written. API key values are left out of
 * all three, which carry an empty string or a marker instead. A field has to be listed in both
 * to_json and debug_text to show up everywhere.
 */
#include "settings/app_settings.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace vellacor::settings {
namespace {

// app_settings_to_value uses store and serialize_app_settings uses ipc. The two differ only in
// audio_feedback_volume and post_process_api_keys.
enum class Form { store, ipc };

// The 64-bit float whose shortest text is the shortest text of `f`, so that
// the JSON layer writes 0.7 for the 32-bit 0.7 instead of 0.699999988079071.
double shortest_f32_as_f64(float f) {
  char buf[64];
  // For a float, to_chars gives the fewest digits that read back as the same float. With 0.1f the
  // text is "0.1", which from_chars then reads as the double 0.1, while plain widening would give
  // 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  // The widened value is the fallback: from_chars leaves d alone when it cannot parse the text.
  double d = f;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// JSON has no spelling for NaN or the infinities, so they become null, and a reader has to expect
// null where a number belongs.
template <typename J>
J number(double d) {
  if (!std::isfinite(d)) return J(nullptr);
  return J(d);
}

// An absent value is written as null and keeps its key, which sets it apart from an empty string.
template <typename J>
J opt_text(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}

// Shared by to_json and serialize_shortcut_binding, so a binding looks the same alone and inside
// the settings. With ordered_json the assignments also fix the key order.
template <typename J>
J binding_json(const ShortcutBinding& b) {
  J o = J::object();
  o["id"] = b.id;
  o["name"] = b.name;
  o["description"] = b.description;
  o["default_binding"] = b.default_binding;
  o["current_binding"] = b.current_binding;
  return o;
}

// Used for the prompt list in to_json and for serialize_llm_prompt, so a change of keys here
// reaches both.
template <typename J>
J prompt_json(const LLMPrompt& p) {
  J o = J::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["prompt"] = p.prompt;
  return o;
}

template <typename J>
J provider_json(const PostProcessProvider& p) {
  J o = J::object();
  o["id"] = p.id;
  o["label"] = p.label;
  o["base_url"] = p.base_url;
  o["allow_base_url_edit"] = p.allow_base_url_edit;
  o["models_endpoint"] = opt_text<J>(p.models_endpoint);
  o["supports_structured_output"] = p.supports_structured_output;
  return o;
}

// std::map is walked in key order, so sorted and ordered JSON list these entries alike. Starting
// from J::object() makes an empty map {} instead of null.
template <typename J>
J string_map(const std::map<std::string, std::string>& m) {
  J o = J::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

template <typename J>
J string_list(const std::vector<std::string>& v) {
  // A default J would be null, so an empty list needs the explicit array to come out as [].
  J a = J::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Each key is written whatever the value, with null for what is absent, so the set of top-level
// keys is the same for any settings. With ordered_json the order of the assignments is the order
// of the output.
template <typename J>
J to_json(const AppSettings& s, Form form) {
  J o = J::object();
  J bindings = J::object();
  // The outer key is the map's key and the inner "id" comes from the binding; nothing here checks
  // that they agree.
  for (const auto& [id, b] : s.bindings) bindings[id] = binding_json<J>(b);
  o["bindings"] = std::move(bindings);
  o["push_to_talk"] = s.push_to_talk;
  o["audio_feedback"] = s.audio_feedback;
  // The store gets the float simply widened, so 0.7f becomes 0.699999988079071, while the ipc form
  // carries 0.7.
  o["audio_feedback_volume"] = number<J>(form == Form::ipc ? shortest_f32_as_f64(s.audio_feedback_volume)
                                                           : static_cast<double>(s.audio_feedback_volume));
  o["sound_theme"] = enum_text(s.sound_theme);
  o["start_hidden"] = s.start_hidden;
  o["autostart_enabled"] = s.autostart_enabled;
  o["update_checks_enabled"] = s.update_checks_enabled;
  o["selected_model"] = s.selected_model;
  o["stt_backend"] = enum_text(s.stt_backend);
  o["stt_ws_post_process_enabled"] = s.stt_ws_post_process_enabled;
  o["stt_ws_post_process_prompt"] = s.stt_ws_post_process_prompt;
  o["always_on_microphone"] = s.always_on_microphone;
  o["selected_microphone"] = opt_text<J>(s.selected_microphone);
  o["clamshell_microphone"] = opt_text<J>(s.clamshell_microphone);
  o["selected_output_device"] = opt_text<J>(s.selected_output_device);
  o["selected_system_audio_device"] = opt_text<J>(s.selected_system_audio_device);
  o["translate_to_english"] = s.translate_to_english;
  o["selected_language"] = s.selected_language;
  o["overlay_position"] = enum_text(s.overlay_position);
  if (s.chat_overlay_bounds) {
    J b = J::object();
    b["x"] = number<J>(s.chat_overlay_bounds->x);
    b["y"] = number<J>(s.chat_overlay_bounds->y);
    b["width"] = number<J>(s.chat_overlay_bounds->width);
    b["height"] = number<J>(s.chat_overlay_bounds->height);
    o["chat_overlay_bounds"] = std::move(b);
  } else {
    o["chat_overlay_bounds"] = nullptr;
  }
  o["debug_mode"] = s.debug_mode;
  o["log_level"] = enum_text(s.log_level);
  o["custom_words"] = string_list<J>(s.custom_words);
  o["model_unload_timeout"] = enum_text(s.model_unload_timeout);
  // Written the same way in both forms, without the shortest-text step that the volume gets.
  o["word_correction_threshold"] = number<J>(s.word_correction_threshold);
  o["history_limit"] = s.history_limit;
  o["recording_retention_period"] = enum_text(s.recording_retention_period);
  o["paste_method"] = enum_text(s.paste_method);
  o["clipboard_handling"] = enum_text(s.clipboard_handling);
  o["show_clipboard_notification"] = s.show_clipboard_notification;
  o["auto_submit"] = s.auto_submit;
  o["auto_submit_key"] = enum_text(s.auto_submit_key);
  o["post_process_enabled"] = s.post_process_enabled;
  o["post_process_provider_id"] = s.post_process_provider_id;
  J providers = J::array();
  for (const auto& p : s.post_process_providers) providers.push_back(provider_json<J>(p));
  o["post_process_providers"] = std::move(providers);
  // Keys rest in the credential store; the pages only learn whether one is set.
  J keys = J::object();
  // Ids stay in the object even though the values do not. With a key set for "a" and an empty one
  // for "b", the store form has "" for both, and the ipc form has the marker for "a" and "" for
  // "b". A reader of the store form therefore cannot tell whether a key is set.
  for (const auto& [id, key] : s.post_process_api_keys)
    keys[id] = form == Form::store ? std::string() : key.empty() ? std::string() : std::string(kApiKeyMarker);
  o["post_process_api_keys"] = std::move(keys);
  o["post_process_models"] = string_map<J>(s.post_process_models);
  J prompts = J::array();
  for (const auto& p : s.post_process_prompts) prompts.push_back(prompt_json<J>(p));
  o["post_process_prompts"] = std::move(prompts);
  o["post_process_selected_prompt_id"] = opt_text<J>(s.post_process_selected_prompt_id);
  o["mute_while_recording"] = s.mute_while_recording;
  o["append_trailing_space"] = s.append_trailing_space;
  o["app_language"] = s.app_language;
  o["experimental_enabled"] = s.experimental_enabled;
  o["keyboard_implementation"] = enum_text(s.keyboard_implementation);
  o["show_tray_icon"] = s.show_tray_icon;
  o["paste_delay_ms"] = s.paste_delay_ms;
  o["typing_tool"] = enum_text(s.typing_tool);
  o["external_script_path"] = opt_text<J>(s.external_script_path);
  // null means no list was set, while [] is a list set to empty; the two must stay apart.
  o["custom_filler_words"] = s.custom_filler_words ? string_list<J>(*s.custom_filler_words) : J(nullptr);
  return o;
}

// --- debug text ---------------------------------------------------------------

std::string json_quoted(std::string_view s) {
  // The JSON dump does the quoting, so quotes, backslashes and line breaks are escaped and the
  // debug text stays on one line. Invalid UTF-8 is replaced by U+FFFD, where the default handler
  // would throw.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps floats recognisable as such: 3 is printed as "3.0", while 0.5 and 1e+20 already contain a
// dot or an e and stay as they are. NaN and the infinities are handled first, because their text
// may have neither and would gain a ".0".
template <typename F>
std::string float_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, r.ptr);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// Keeps an absent value, None, apart from an empty one, Some("").
std::string opt_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + json_quoted(*v) + ")" : "None";
}

std::string list_debug(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + json_quoted(v[i]);
  return out + "]";
}

// With mask set, a non-empty value is replaced by kApiKeyMarker and an empty one stays "", so the
// text still tells which ids have a key. The map's keys are printed in either case.
std::string map_debug(const std::map<std::string, std::string>& m, bool mask) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "" : ", ") + json_quoted(k) + ": " +
           (mask ? json_quoted(v.empty() ? std::string_view() : kApiKeyMarker) : json_quoted(v));
    first = false;
  }
  return out + "}";
}

}  // namespace

// nlohmann::json sorts object keys, so the order of the assignments in to_json does not show here.
nlohmann::json app_settings_to_value(const AppSettings& settings) {
  return to_json<nlohmann::json>(settings, Form::store);
}

// ordered_json keeps the keys in the order to_json assigns them. The replace handler keeps a
// string with invalid UTF-8, such as a damaged device name, from making dump throw.
std::string serialize_app_settings(const AppSettings& settings) {
  return to_json<nlohmann::ordered_json>(settings, Form::ipc)
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Gives back a JSON value and not text, so the handling of invalid UTF-8 is left to whoever dumps
// it.
nlohmann::ordered_json serialize_shortcut_binding(const ShortcutBinding& binding) {
  return binding_json<nlohmann::ordered_json>(binding);
}

nlohmann::ordered_json serialize_llm_prompt(const LLMPrompt& prompt) {
  return prompt_json<nlohmann::ordered_json>(prompt);
}

// Builds a single line with the fields in the same order as to_json. Strings pass through
// json_quoted, and the API keys are masked.
std::string debug_text(const AppSettings& s) {
  std::string out = "AppSettings { ";
  // `bindings` opens the list; every later field follows a comma.
  auto field = [&](std::string_view name, const std::string& value) { out += fmt::format(", {}: {}", name, value); };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  // Enums are named by variant_name here and by enum_text in the JSON, so the two outputs need not
  // spell a value alike.
  auto e = [](auto v) { return std::string(variant_name(v)); };

  std::string bindings = "{";
  for (const auto& [id, bd] : s.bindings) {
    // The text starts as a lone brace, so a size above 1 means an entry is already there and needs
    // a comma. The provider and prompt lists below use the same test.
    if (bindings.size() > 1) bindings += ", ";
    // Doubled braces are how fmt prints a single literal brace.
    bindings += fmt::format(
        "{}: ShortcutBinding {{ id: {}, name: {}, description: {}, default_binding: {}, current_binding: {} }}",
        json_quoted(id), json_quoted(bd.id), json_quoted(bd.name), json_quoted(bd.description), json_quoted(bd.default_binding),
        json_quoted(bd.current_binding));
  }
  bindings += "}";
  out += "bindings: " + bindings;
  field("push_to_talk", b(s.push_to_talk));
  field("audio_feedback", b(s.audio_feedback));
  field("audio_feedback_volume", float_text(s.audio_feedback_volume));
  field("sound_theme", e(s.sound_theme));
  field("start_hidden", b(s.start_hidden));
  field("autostart_enabled", b(s.autostart_enabled));
  field("update_checks_enabled", b(s.update_checks_enabled));
  field("selected_model", json_quoted(s.selected_model));
  field("stt_backend", e(s.stt_backend));
  field("stt_ws_post_process_enabled", b(s.stt_ws_post_process_enabled));
  field("stt_ws_post_process_prompt", json_quoted(s.stt_ws_post_process_prompt));
  field("always_on_microphone", b(s.always_on_microphone));
  field("selected_microphone", opt_debug(s.selected_microphone));
  field("clamshell_microphone", opt_debug(s.clamshell_microphone));
  field("selected_output_device", opt_debug(s.selected_output_device));
  field("selected_system_audio_device", opt_debug(s.selected_system_audio_device));
  field("translate_to_english", b(s.translate_to_english));
  field("selected_language", json_quoted(s.selected_language));
  field("overlay_position", e(s.overlay_position));
  // The outer Some or None tells whether bounds were saved at all; the four numbers go through
  // float_text, so a whole number such as 10 reads "10.0".
  field("chat_overlay_bounds",
        s.chat_overlay_bounds
            ? fmt::format("Some(ChatOverlayBounds {{ x: {}, y: {}, width: {}, height: {} }})",
                          float_text(s.chat_overlay_bounds->x), float_text(s.chat_overlay_bounds->y),
                          float_text(s.chat_overlay_bounds->width), float_text(s.chat_overlay_bounds->height))
            : std::string("None"));
  field("debug_mode", b(s.debug_mode));
  field("log_level", e(s.log_level));
  field("custom_words", list_debug(s.custom_words));
  field("model_unload_timeout", e(s.model_unload_timeout));
  field("word_correction_threshold", float_text(s.word_correction_threshold));
  field("history_limit", std::to_string(s.history_limit));
  field("recording_retention_period", e(s.recording_retention_period));
  field("paste_method", e(s.paste_method));
  field("clipboard_handling", e(s.clipboard_handling));
  field("show_clipboard_notification", b(s.show_clipboard_notification));
  field("auto_submit", b(s.auto_submit));
  field("auto_submit_key", e(s.auto_submit_key));
  field("post_process_enabled", b(s.post_process_enabled));
  field("post_process_provider_id", json_quoted(s.post_process_provider_id));
  std::string providers = "[";
  for (const auto& p : s.post_process_providers) {
    if (providers.size() > 1) providers += ", ";
    providers += fmt::format(
        "PostProcessProvider {{ id: {}, label: {}, base_url: {}, allow_base_url_edit: {}, models_endpoint: {}, "
        "supports_structured_output: {} }}",
        json_quoted(p.id), json_quoted(p.label), json_quoted(p.base_url), b(p.allow_base_url_edit), opt_debug(p.models_endpoint),
        b(p.supports_structured_output));
  }
  field("post_process_providers", providers + "]");
  // The mask argument must stay true here, or the key values would appear in the debug text. The
  // models on the next line use the same map type but are printed in full.
  field("post_process_api_keys", map_debug(s.post_process_api_keys, true));
  field("post_process_models", map_debug(s.post_process_models, false));
  std::string prompts = "[";
  for (const auto& p : s.post_process_prompts) {
    if (prompts.size() > 1) prompts += ", ";
    prompts += fmt::format("LLMPrompt {{ id: {}, name: {}, prompt: {} }}", json_quoted(p.id), json_quoted(p.name),
                           json_quoted(p.prompt));
  }
  field("post_process_prompts", prompts + "]");
  field("post_process_selected_prompt_id", opt_debug(s.post_process_selected_prompt_id));
  field("mute_while_recording", b(s.mute_while_recording));
  field("append_trailing_space", b(s.append_trailing_space));
  field("app_language", json_quoted(s.app_language));
  field("experimental_enabled", b(s.experimental_enabled));
  field("keyboard_implementation", e(s.keyboard_implementation));
  field("show_tray_icon", b(s.show_tray_icon));
  field("paste_delay_ms", std::to_string(s.paste_delay_ms));
  field("typing_tool", e(s.typing_tool));
  field("external_script_path", opt_debug(s.external_script_path));
  // An empty list prints as Some([]) and an unset one as None, matching [] and null in the JSON.
  field("custom_filler_words",
        s.custom_filler_words ? "Some(" + list_debug(*s.custom_filler_words) + ")" : std::string("None"));
  return out + " }";
}

}  // namespace vellacor::settings
