/*
 * Turns parsed JSON into settings values, or into an error text that says what was found and what
 * was expected. Small readers check one kind of value each; tables of rules tie a key to a reader
 * and a member, and read_record walks such a table for a record given as an object or as an array.
 * app_settings_from_value sits on top and starts from the default settings, overwriting the fields
 * it finds. The first fault ends the read and is passed up unchanged, so a caller gets a complete
 * value or an error, not a half-filled record.
 */
#include "settings/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cmath>
#include <limits>

#include "settings/defaults.hpp"

namespace vellacor::settings {
namespace {

using nlohmann::json;
using Fault = std::optional<std::string>;  // nothing: the value was read

// How much of a text an error quotes; error texts are only logged.
constexpr std::size_t kQuotedLimit = 40;

// Returns the text as a JSON string literal, quotes included, so line breaks and quotes appear
// escaped. Invalid UTF-8 is replaced instead of making dump throw, since this runs while another
// error is being reported.
std::string quote_text(std::string_view text) {
  bool cut = false;
  if (text.size() > kQuotedLimit) {
    // Steps back while the first byte to be dropped is a continuation byte. With 39 ASCII letters
    // and then a two-byte letter, byte 40 is that letter's second half, so n falls to 39 and the
    // letter is dropped whole.
    std::size_t n = kQuotedLimit;
    // Never split a UTF-8 sequence.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text = text.substr(0, n);
    cut = true;
  }
  std::string out = json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
  // Placed before the closing quote, so the dots stand inside the literal.
  if (cut) out.insert(out.size() - 1, "...");
  return out;
}

std::string float_text(double d) {
  // Handled first because to_chars writes infinity as "inf", to which the last step would add
  // ".0".
  if (!std::isfinite(d)) return d != d ? "NaN" : (d < 0 ? "-inf" : "inf");
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string out(buf, r.ptr);
  // Keeps a float recognisable as one: 3.0 comes out of to_chars as "3" and becomes "3.0", while
  // "0.5" and "1e+30" already contain a mark and stay.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// `secret`: the value may be an API key, so its text is never shown.
std::string describe(const json& v, bool secret = false) {
  // Arrays and objects are named by kind and not printed, which keeps the message short for large
  // values. The parser holds non-negative integers as unsigned and negative ones as signed, hence
  // two cases with one wording.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case json::value_t::string:
      return secret ? std::string("a string") : "string " + quote_text(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "value";
}

// For a value of the wrong JSON type; invalid_value is for the right type with a value the field
// cannot take. In read_count the text "5" is an invalid type and the number -5 an invalid value.
std::string invalid_type(const json& v, std::string_view expected, bool secret = false) {
  return fmt::format("invalid type: {}, expected {}", describe(v, secret), expected);
}
std::string invalid_value(const json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_variant(std::string_view text, std::span<const std::string_view> accepted) {
  std::string list;
  // The wording follows the number of choices: `a`, then `a` or `b`, then one of `a`, `b`, `c`.
  if (accepted.empty()) {
    list = "there are no variants";
  } else if (accepted.size() == 1) {
    list = fmt::format("`{}`", accepted[0]);
  } else if (accepted.size() == 2) {
    list = fmt::format("`{}` or `{}`", accepted[0], accepted[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < accepted.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", accepted[i]);
  }
  // quote_text is used for its escaping and its length limit; its outer quotes are taken off
  // because the message puts backquotes there. The literal has at least its two quotes, so the
  // subtraction cannot wrap, and an empty text stays empty.
  std::string shown = quote_text(text);
  return fmt::format("unknown variant `{}`, expected {}", shown.substr(1, shown.size() - 2), list);
}

// --- plain value forms ----------------------------------------------------------

ReadResult<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

ReadResult<std::string> read_text(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

ReadResult<std::optional<std::string>> read_opt_text(const json& v) {
  // null is a valid way to say no value. A key that is absent altogether does not get here;
  // read_record then leaves the field as it was.
  if (v.is_null()) return std::optional<std::string>();
  auto t = read_text(v);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

// A number beyond the type's range would be kept as infinity, which the
// store form cannot hold (it would be written as null): like any other value
// the field cannot take, it fails the read.
ReadResult<float> read_f32(const json& v) {
  // Integers pass too, so a volume written as 1 reads as 1.0.
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
  const float f = static_cast<float>(v.get<double>());
  // Has to follow the narrowing: 1e39 is finite as a double but beyond the float range, which ends
  // near 3.4e38.
  if (!std::isfinite(f)) return std::unexpected(invalid_value(v, "f32"));
  return f;
}

ReadResult<double> read_f64(const json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::unexpected(invalid_value(v, "f64"));
  return d;
}

ReadResult<std::uint64_t> read_count(const json& v) {
  // Must come before the signed branch, because is_number_integer is true for unsigned values as
  // well. A count above the int64 range would turn negative there and be refused. A float such as
  // 12.0 matches neither branch and fails.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return std::unexpected(invalid_value(v, "u64"));
    return static_cast<std::uint64_t>(i);
  }
  return std::unexpected(invalid_type(v, "u64"));
}

ReadResult<std::vector<std::string>> read_text_list(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  // One element that is not text fails the whole list; no element is skipped.
  for (const auto& e : v) {
    auto t = read_text(e);
    if (!t) return std::unexpected(std::move(t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

ReadResult<std::optional<std::vector<std::string>>> read_opt_text_list(const json& v) {
  using R = std::optional<std::vector<std::string>>;
  // null gives no list, while an empty array gives a list that is present but empty.
  if (v.is_null()) return R();
  auto l = read_text_list(v);
  if (!l) return std::unexpected(std::move(l.error()));
  return R(std::move(*l));
}

ReadResult<std::map<std::string, std::string>> read_text_map(const json& v, bool secret) {
  // With secret set, a string found in place of the map is reported as "a string". Without it, a
  // key written there by mistake would be quoted in the error.
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map", secret));
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : v.items()) {
    if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
    out.emplace(k, e.get<std::string>());
  }
  return out;
}

// The flag is fixed in these two because assign calls its reader with the JSON value alone.
ReadResult<std::map<std::string, std::string>> read_secret_map(const json& v) { return read_text_map(v, true); }
ReadResult<std::map<std::string, std::string>> read_plain_map(const json& v) { return read_text_map(v, false); }

template <typename E>
ReadResult<E> read_enum(const json& v) {
  return enum_from_value<E>(v);
}

// --- sub-records ----------------------------------------------------------------

// Reads one sub-record in its object form or its positional form. `Rule`
// lists, per field in field order, its key and how to read it into T.
template <typename T>
struct Rule {
  std::string_view key;
  // Returns a fault, or nothing after writing its field of T. Being a plain function pointer, it
  // lets members of different types share one table.
  Fault (*read)(const json&, T&);
};

// The compiler makes one such function for each pair of member and reader named in the tables. The
// member is written only after the reader has succeeded, so a fault leaves its earlier value in
// place.
template <typename T, auto Member, auto Reader>
Fault assign(const json& v, T& out) {
  auto r = Reader(v);
  if (!r) return std::move(r.error());
  out.*Member = std::move(*r);
  return std::nullopt;
}

// `required`: how many leading fields must be present (in both forms);
// `type_name`: "struct X".
template <typename T, std::size_t N>
ReadResult<T> read_record(const json& v, const std::array<Rule<T>, N>& rules, std::size_t required,
                          std::string_view type_name, T out = {}) {
  // Object form: keys may come in any order, and keys without a rule are ignored, so records with
  // extra fields still read. Fields that do not appear keep the value that out came in with, which
  // is how the defaults of app_settings_from_value survive.
  if (v.is_object()) {
    std::bitset<N> seen;
    for (const auto& [key, member] : v.items()) {
      auto it = std::find_if(rules.begin(), rules.end(), [&](const Rule<T>& r) { return r.key == key; });
      if (it == rules.end()) continue;
      auto idx = static_cast<std::size_t>(it - rules.begin());
      if (seen[idx]) return std::unexpected(duplicate_field(it->key));
      seen.set(idx);
      if (auto fault = it->read(member, out)) return std::unexpected(std::move(*fault));
    }
    // Required fields are by definition the first rows of the table, so moving a row across that
    // boundary changes which fields may be left out.
    for (std::size_t i = 0; i < required; ++i)
      if (!seen[i]) return std::unexpected(missing_field(rules[i].key));
    return out;
  }
  // Positional form: element i is read by rule i. Elements are read before the length is judged,
  // so an array that is too short and also holds a bad value reports the bad value.
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < std::min(n, N); ++i)
      if (auto fault = rules[i].read(v[i], out)) return std::unexpected(std::move(*fault));
    // For providers, with 3 required of 6, arrays of 3 to 6 elements are read; 2 elements give
    // "invalid length 2, expected struct PostProcessProvider with 6 elements".
    if (n < required) return std::unexpected(invalid_length(n, fmt::format("{} with {} elements", type_name, N)));
    if (n > N) return std::unexpected(invalid_length(n, "fewer elements in array"));
    return out;
  }
  return std::unexpected(invalid_type(v, type_name));
}

// Row order is part of the accepted data, here and in the tables below: a binding given as an
// array is read in exactly this order.
const std::array<Rule<ShortcutBinding>, 5> kBindingRules{{
    {"id", assign<ShortcutBinding, &ShortcutBinding::id, read_text>},
    {"name", assign<ShortcutBinding, &ShortcutBinding::name, read_text>},
    {"description", assign<ShortcutBinding, &ShortcutBinding::description, read_text>},
    {"default_binding", assign<ShortcutBinding, &ShortcutBinding::default_binding, read_text>},
    {"current_binding", assign<ShortcutBinding, &ShortcutBinding::current_binding, read_text>},
}};

// The caller requires the first three rows. The others, when left out, keep what a default-built
// PostProcessProvider holds.
const std::array<Rule<PostProcessProvider>, 6> kProviderRules{{
    {"id", assign<PostProcessProvider, &PostProcessProvider::id, read_text>},
    {"label", assign<PostProcessProvider, &PostProcessProvider::label, read_text>},
    {"base_url", assign<PostProcessProvider, &PostProcessProvider::base_url, read_text>},
    {"allow_base_url_edit", assign<PostProcessProvider, &PostProcessProvider::allow_base_url_edit, read_bool>},
    {"models_endpoint", assign<PostProcessProvider, &PostProcessProvider::models_endpoint, read_opt_text>},
    {"supports_structured_output",
     assign<PostProcessProvider, &PostProcessProvider::supports_structured_output, read_bool>},
}};

const std::array<Rule<LLMPrompt>, 3> kPromptRules{{
    {"id", assign<LLMPrompt, &LLMPrompt::id, read_text>},
    {"name", assign<LLMPrompt, &LLMPrompt::name, read_text>},
    {"prompt", assign<LLMPrompt, &LLMPrompt::prompt, read_text>},
}};

// read_f64 takes integers as well, so bounds written as whole numbers are read.
const std::array<Rule<ChatOverlayBounds>, 4> kBoundsRules{{
    {"x", assign<ChatOverlayBounds, &ChatOverlayBounds::x, read_f64>},
    {"y", assign<ChatOverlayBounds, &ChatOverlayBounds::y, read_f64>},
    {"width", assign<ChatOverlayBounds, &ChatOverlayBounds::width, read_f64>},
    {"height", assign<ChatOverlayBounds, &ChatOverlayBounds::height, read_f64>},
}};

ReadResult<LogLevel> read_log_level(const json& v) { return log_level_from_value(v); }

// Field order of AppSettings; the first three are required.
template <auto Member, auto Reader>
constexpr Fault (*field)(const json&, AppSettings&) = assign<AppSettings, Member, Reader>;

using A = AppSettings;
// A positional record depends on this order, so a row inserted in the middle would shift the later
// elements of records already stored. The size comes from kAppSettingsFieldCount and has to match
// the number of rows: a larger size would leave rows with a null reader. post_process_api_keys
// uses the secret map reader to keep its text out of errors.
const std::array<Rule<AppSettings>, kAppSettingsFieldCount> kSettingsRules{{
    {"bindings", field<&A::bindings, shortcut_binding_map_from_value>},
    {"push_to_talk", field<&A::push_to_talk, read_bool>},
    {"audio_feedback", field<&A::audio_feedback, read_bool>},
    {"audio_feedback_volume", field<&A::audio_feedback_volume, read_f32>},
    {"sound_theme", field<&A::sound_theme, read_enum<SoundTheme>>},
    {"start_hidden", field<&A::start_hidden, read_bool>},
    {"autostart_enabled", field<&A::autostart_enabled, read_bool>},
    {"update_checks_enabled", field<&A::update_checks_enabled, read_bool>},
    {"selected_model", field<&A::selected_model, read_text>},
    {"stt_backend", field<&A::stt_backend, read_enum<SttBackend>>},
    {"stt_ws_post_process_enabled", field<&A::stt_ws_post_process_enabled, read_bool>},
    {"stt_ws_post_process_prompt", field<&A::stt_ws_post_process_prompt, read_text>},
    {"always_on_microphone", field<&A::always_on_microphone, read_bool>},
    {"selected_microphone", field<&A::selected_microphone, read_opt_text>},
    {"clamshell_microphone", field<&A::clamshell_microphone, read_opt_text>},
    {"selected_output_device", field<&A::selected_output_device, read_opt_text>},
    {"selected_system_audio_device", field<&A::selected_system_audio_device, read_opt_text>},
    {"translate_to_english", field<&A::translate_to_english, read_bool>},
    {"selected_language", field<&A::selected_language, read_text>},
    {"overlay_position", field<&A::overlay_position, read_enum<OverlayPosition>>},
    {"chat_overlay_bounds", field<&A::chat_overlay_bounds, chat_overlay_bounds_from_value>},
    {"debug_mode", field<&A::debug_mode, read_bool>},
    {"log_level", field<&A::log_level, read_log_level>},
    {"custom_words", field<&A::custom_words, read_text_list>},
    {"model_unload_timeout", field<&A::model_unload_timeout, read_enum<ModelUnloadTimeout>>},
    {"word_correction_threshold", field<&A::word_correction_threshold, read_f64>},
    {"history_limit", field<&A::history_limit, read_count>},
    {"recording_retention_period", field<&A::recording_retention_period, read_enum<RecordingRetentionPeriod>>},
    {"paste_method", field<&A::paste_method, read_enum<PasteMethod>>},
    {"clipboard_handling", field<&A::clipboard_handling, read_enum<ClipboardHandling>>},
    {"show_clipboard_notification", field<&A::show_clipboard_notification, read_bool>},
    {"auto_submit", field<&A::auto_submit, read_bool>},
    {"auto_submit_key", field<&A::auto_submit_key, read_enum<AutoSubmitKey>>},
    {"post_process_enabled", field<&A::post_process_enabled, read_bool>},
    {"post_process_provider_id", field<&A::post_process_provider_id, read_text>},
    {"post_process_providers", field<&A::post_process_providers, post_process_provider_list_from_value>},
    {"post_process_api_keys", field<&A::post_process_api_keys, read_secret_map>},
    {"post_process_models", field<&A::post_process_models, read_plain_map>},
    {"post_process_prompts", field<&A::post_process_prompts, llm_prompt_list_from_value>},
    {"post_process_selected_prompt_id", field<&A::post_process_selected_prompt_id, read_opt_text>},
    {"mute_while_recording", field<&A::mute_while_recording, read_bool>},
    {"append_trailing_space", field<&A::append_trailing_space, read_bool>},
    {"app_language", field<&A::app_language, read_text>},
    {"experimental_enabled", field<&A::experimental_enabled, read_bool>},
    {"keyboard_implementation", field<&A::keyboard_implementation, read_enum<KeyboardImplementation>>},
    {"show_tray_icon", field<&A::show_tray_icon, read_bool>},
    {"paste_delay_ms", field<&A::paste_delay_ms, read_count>},
    {"typing_tool", field<&A::typing_tool, read_enum<TypingTool>>},
    {"external_script_path", field<&A::external_script_path, read_opt_text>},
    {"custom_filler_words", field<&A::custom_filler_words, read_opt_text_list>},
}};

}  // namespace

ReadResult<std::map<std::string, ShortcutBinding>> shortcut_binding_map_from_value(const json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, ShortcutBinding> out;
  for (const auto& [key, member] : v.items()) {
    // All five fields are required. The map key comes from the surrounding object and is not
    // compared with the id inside the binding.
    auto b = read_record(member, kBindingRules, 5, "struct ShortcutBinding");
    if (!b) return std::unexpected(std::move(b.error()));
    out.emplace(key, std::move(*b));
  }
  return out;
}

ReadResult<std::vector<PostProcessProvider>> post_process_provider_list_from_value(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<PostProcessProvider> out;
  for (const auto& e : v) {
    // The order of the list is kept, and two entries with the same id are both taken.
    auto p = read_record(e, kProviderRules, 3, "struct PostProcessProvider");
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

ReadResult<std::vector<LLMPrompt>> llm_prompt_list_from_value(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<LLMPrompt> out;
  for (const auto& e : v) {
    auto p = read_record(e, kPromptRules, 3, "struct LLMPrompt");
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

ReadResult<std::optional<ChatOverlayBounds>> chat_overlay_bounds_from_value(const json& v) {
  // null stands for no bounds; anything else must give all four numbers.
  if (v.is_null()) return std::optional<ChatOverlayBounds>();
  auto b = read_record(v, kBoundsRules, 4, "struct ChatOverlayBounds");
  if (!b) return std::unexpected(std::move(b.error()));
  return std::optional<ChatOverlayBounds>(*b);
}

// Reads with the non-secret wording: a string in place of the map is quoted in the error, so this
// is not meant for maps of API keys.
ReadResult<std::map<std::string, std::string>> string_map_from_value(const json& v) {
  return read_text_map(v, false);
}

ReadResult<std::vector<std::string>> string_list_from_value(const json& v) { return read_text_list(v); }

// Returns the position in texts of the choice that v names. A choice may be written as a string,
// "x", or as an object with that single key and a null value, {"x": null}.
ReadResult<std::size_t> enum_from_value(const json& v, std::span<const std::string_view> texts) {
  const std::string* candidate = nullptr;
  if (v.is_string()) {
    // Points at the text inside v instead of copying it, which holds because v outlives this call.
    candidate = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    auto it = v.begin();
    // These choices carry no data, so a value other than null under the key is refused instead of
    // being dropped.
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
    candidate = &it.key();
  } else {
    return std::unexpected(invalid_type(v, "string or map"));
  }
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == *candidate) return i;
  return std::unexpected(unknown_variant(*candidate, texts));
}

ReadResult<LogLevel> parse_log_level(std::string_view text) {
  std::string lower(text);
  // Folds ASCII letters only, independent of the process locale. "WARN" is looked up as "warn",
  // while an error shows the text as it was given.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (auto level = enum_from_text<LogLevel>(lower)) return *level;
  return std::unexpected(unknown_variant(text, EnumTexts<LogLevel>::texts));
}

ReadResult<LogLevel> log_level_from_value(const json& v) {
  constexpr std::string_view kExpected = "a string or integer representing log level";
  if (v.is_string()) return parse_log_level(v.get_ref<const std::string&>());
  std::optional<std::uint64_t> n;
  if (v.is_number_unsigned()) n = v.get<std::uint64_t>();
  // Also true for unsigned values, so for 3 both lines run and agree. A value above the int64
  // range turns negative here, keeps the n from the line before and then fails the range test. -1
  // leaves n empty and is reported as an invalid type.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (!n) return std::unexpected(invalid_type(v, kExpected));
  // 1 is the most verbose level, 5 the least.
  if (*n < 1 || *n > 5) return std::unexpected(invalid_value(v, "1-5"));
  // Relies on the LogLevel values running from 0 to 4 in the same order as the numbers: 1 becomes
  // 0 and 5 becomes 4.
  return static_cast<LogLevel>(*n - 1);
}

// Looks the text up as given, without the case folding that parse_log_level does first.
ReadResult<ModelUnloadTimeout> parse_model_unload_timeout(std::string_view text) {
  if (auto t = enum_from_text<ModelUnloadTimeout>(text)) return *t;
  return std::unexpected(unknown_variant(text, EnumTexts<ModelUnloadTimeout>::texts));
}

ReadResult<ModelUnloadTimeout> model_unload_timeout_from_value(const json& v) {
  return enum_from_value<ModelUnloadTimeout>(v);
}

ReadResult<AppSettings> app_settings_from_value(const json& v) {
  if (!v.is_object() && !v.is_array()) return std::unexpected(invalid_type(v, "struct AppSettings"));
  // Not left to read_record because the two forms need different minimums: three fields for an
  // object, kAppSettingsMinPositionalCount elements for an array.
  if (v.is_array()) {
    // The positional form may leave out the fields from custom_filler_words
    // on: records written before they existed still read.
    const std::size_t n = v.size();
    // Elements missing at the end keep these defaults.
    AppSettings out = default_app_settings();
    for (std::size_t i = 0; i < std::min(n, kSettingsRules.size()); ++i)
      if (auto fault = kSettingsRules[i].read(v[i], out)) return std::unexpected(std::move(*fault));
    // Checked after the loop, as in read_record, so a bad element is reported ahead of a wrong
    // length.
    if (n < kAppSettingsMinPositionalCount)
      return std::unexpected(invalid_length(n, fmt::format("struct AppSettings with {} elements", kSettingsRules.size())));
    if (n > kSettingsRules.size()) return std::unexpected(invalid_length(n, "fewer elements in array"));
    return out;
  }
  // An object with just bindings, push_to_talk and audio_feedback is enough. The other fields then
  // hold the defaults of this moment, so a missing app_language follows the current environment.
  return read_record(v, kSettingsRules, 3, "struct AppSettings", default_app_settings());
}

}  // namespace vellacor::settings
