/*
 * Stores single settings for the pages and starts whatever has to follow at once. Booleans are
 * rows of kBoolSettings, which bool_body turns into handlers; other values go through store_arg,
 * or store_enum for named choices, and those with extra steps have a handler of their own. A
 * storing handler reads its argument first, so an unreadable one changes nothing, then edits the
 * record in settings::update_settings and replies with null or the write failure. Two commands
 * store nothing: one lists the typing tools, the other asks the pages for an update check.
 */
#include "commands/setting_changes.hpp"

#include <functional>

#include "clipboard/child_process.hpp"
#include "core/log.hpp"
#include "desktop/autostart.hpp"
#include "llm_client/text.hpp"
#include "overlay/recording_overlay.hpp"
#include "settings/settings.hpp"
#include "shortcut/shortcut_layer.hpp"
#include "shortcut/shortcuts.hpp"
#include "tray/tray.hpp"
#include "updater/offered.hpp"

namespace vellacor::commands {

namespace {

using desktop::App;
using settings::AppSettings;
using shortcut::kLogTarget;

CommandResult nothing() { return Json(nullptr); }

// The payload has the form {"setting": "debug_mode", "value": true}, so a listener can tell which
// setting changed without reading them all.
void announce(const App& app, std::string_view setting, bool value) {
  Json payload = Json::object();
  payload["setting"] = setting;
  payload["value"] = value;
  emit_settings_changed(app, std::move(payload));
}

// One boolean field per command; `after` runs once the record is stored.
struct BoolSetting {
  const char* command;
  // A pointer to the member, so that one handler body can write whichever field its row names.
  bool AppSettings::*field;
  const char* announced = nullptr;  // the field's name when the change is announced
  // Null when storing the value is all there is to do. It receives a copy of the record as it was
  // right after the change.
  void (*after)(const App&, const AppSettings&, bool) = nullptr;
};

// Does nothing in an app that has no Autostart state.
void set_login_item(const App& app, const AppSettings&, bool enabled) {
  // The outcome is not reported: the stored choice stands either way.
  if (auto login_item = app.try_state<desktop::Autostart>()) (void)(enabled ? login_item->enable() : login_item->disable());
}

// Keeps the shortcut in step with the setting: registered while post-processing is on, released
// when it goes off. The result is dropped, so a shortcut that cannot be registered does not turn
// the stored change into an error.
void register_post_process_binding(const App& app, const AppSettings& stored, bool enabled) {
  auto it = stored.bindings.find("transcribe_with_post_process");
  // Without such a binding there is no shortcut to switch, and the setting is simply stored.
  if (it == stored.bindings.end()) return;
  (void)(enabled ? shortcut::register_shortcut(app, it->second) : shortcut::unregister_shortcut(app, it->second));
}

void show_tray_icon(const App& app, const AppSettings&, bool visible) { tray::set_tray_visibility(app, visible); }

// The values fill the members in order, so a row with a follow-up but no announcement needs an
// explicit nullptr in third place. The announced text must match the field's name by hand; the
// compiler does not check it.
constexpr BoolSetting kBoolSettings[] = {
    {"change_ptt_setting", &AppSettings::push_to_talk},
    {"change_audio_feedback_setting", &AppSettings::audio_feedback},
    {"change_start_hidden_setting", &AppSettings::start_hidden, "start_hidden"},
    {"change_autostart_setting", &AppSettings::autostart_enabled, "autostart_enabled", set_login_item},
    {"change_translate_to_english_setting", &AppSettings::translate_to_english},
    {"change_stt_ws_post_process_enabled_setting", &AppSettings::stt_ws_post_process_enabled},
    {"change_debug_mode_setting", &AppSettings::debug_mode, "debug_mode"},
    {"change_show_clipboard_notification_setting", &AppSettings::show_clipboard_notification},
    {"change_auto_submit_setting", &AppSettings::auto_submit},
    {"change_post_process_enabled_setting", &AppSettings::post_process_enabled, nullptr,
     register_post_process_binding},
    {"change_experimental_enabled_setting", &AppSettings::experimental_enabled},
    {"change_mute_while_recording_setting", &AppSettings::mute_while_recording},
    {"change_append_trailing_space_setting", &AppSettings::append_trailing_space},
    {"change_update_checks_setting", &AppSettings::update_checks_enabled, "update_checks_enabled"},
    {"change_show_tray_icon_setting", &AppSettings::show_tray_icon, nullptr, show_tray_icon},
};

Body bool_body(const BoolSetting& row) {
  // The row is copied into the handler, which lives on in the command table after this call.
  return [row](const App& app, const Args& a) -> CommandResult {
    auto enabled = a.get<bool>("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    // Filled inside the callback, so it is the record that belongs to this very change. The
    // follow-up uses it after update_settings has returned and so does not run under the store's
    // lock.
    AppSettings stored;
    auto report = settings::update_settings([&](AppSettings& s) {
      s.*row.field = *enabled;
      stored = s;
    });
    // A failed write ends the call here: no follow-up runs and nothing is announced.
    if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
    if (row.after) row.after(app, stored, *enabled);
    // Comes after the follow-up, so listeners hear of the change once its effect has been started.
    if (row.announced) announce(app, row.announced, *enabled);
    return nothing();
  };
}

// A text outside the stored ones is replaced by `fallback`, with a warning
// that names the setting.
template <typename E>
E enum_or(const std::string& text, E fallback, std::string_view what) {
  // The caller cannot tell a match from the fallback, so the page gets a success reply in both
  // cases; only the log shows the difference.
  if (auto v = settings::enum_from_text<E>(text)) return *v;
  log::warn(kLogTarget, "Invalid {} '{}', defaulting to {}", what, text, settings::enum_text(fallback));
  return fallback;
}

// For settings where storing the value is the whole job. `key` is kept as a bare pointer in the
// handler, so it must be a string literal; `set` runs inside the update callback and should do no
// more than write the field.
template <typename T, typename F>
Body store_arg(const char* key, F set) {
  return [key, set](const App&, const Args& a) -> CommandResult {
    auto v = a.get<T>(key);
    if (!v) return std::unexpected(v.error());
    auto report = settings::update_settings([&](AppSettings& s) { set(s, *v); });
    if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
    return nothing();
  };
}

template <typename E>
Body store_enum(const char* key, E AppSettings::*field, E fallback, std::string_view what) {
  // The argument is read as text and not as E, so that an unknown word reaches enum_or and its
  // fallback instead of failing as an argument error. `what` is a view held by the handler, so it
  // too must be a string literal.
  return store_arg<std::string>(key, [field, fallback, what](AppSettings& s, const std::string& text) {
    s.*field = enum_or(text, fallback, what);
  });
}

CommandResult change_stt_backend_setting(const App&, const Args& a) {
  auto text = a.get<std::string>("backend");
  if (!text) return std::unexpected(text.error());
  auto backend = settings::enum_from_text<settings::SttBackend>(*text);
  // Unlike the choices that go through enum_or, an unknown backend is refused and the stored one
  // stays.
  if (!backend) return std::unexpected("Invalid STT backend '" + *text + "'");
  auto report = settings::update_settings([&](AppSettings& s) { s.stt_backend = *backend; });
  if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
  return nothing();
}

CommandResult change_overlay_position_setting(const App& app, const Args& a) {
  auto text = a.get<std::string>("position");
  if (!text) return std::unexpected(text.error());
  auto position = enum_or(*text, settings::OverlayPosition::bottom, "overlay position");
  auto report = settings::update_settings([&](AppSettings& s) { s.overlay_position = position; });
  // Is not given the new position, so it has to come after the update that stores it. It comes
  // before the check of the report, so a failed write does not skip it.
  overlay::update_recording_overlay_position(app);
  if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
  return nothing();
}

CommandResult change_app_language_setting(const App& app, const Args& a) {
  auto language = a.get<std::string>("language");
  if (!language) return std::unexpected(language.error());
  auto report = settings::update_settings([&](AppSettings& s) { s.app_language = *language; });
  // Gets the language directly. The event further down is sent only once the write has been found
  // good.
  tray::update_tray_menu(app, *language);
  if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
  // The panels stay loaded while hidden: they switch now, so that they show
  // the new language (and direction) the moment they appear.
  app.emit(kAppLanguageChangedEvent, Json(*language));
  return nothing();
}

CommandResult change_external_script_path_setting(const App&, const Args& a) {
  // A null path is no error: it clears the stored script path.
  auto path = a.get_optional<std::string>("path");
  if (!path) return std::unexpected(path.error());
  auto report = settings::update_settings([&](AppSettings& s) { s.external_script_path = *path; });
  if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
  return nothing();
}

// "auto" and each typing program installed here: a tool that is not on PATH
// would only fall back to the input simulator when the text is typed.
CommandResult get_available_typing_tools(const App&, const Args&) {
  Json tools = Json::array({"auto"});
  // "auto" is already first in the list and needs no program, so the loop skips it; the others
  // follow in the order of the enum's texts.
  for (auto name : settings::EnumTexts<settings::TypingTool>::texts)
    if (name != "auto" && clipboard::find_on_path(name)) tools.push_back(name);
  return tools;
}

// Replies with null whether or not the event is sent, so a page cannot tell from the reply that a
// check was started.
CommandResult trigger_update_check(const App& app, const Args&) {
  // The pages run the check itself; a build without an update host has none.
  if (updater::update_service_offered(app) && settings::get_settings().update_checks_enabled)
    app.emit("check-for-updates");
  return nothing();
}

}  // namespace

void emit_settings_changed(const App& app, Json payload) { app.emit(kSettingsChangedEvent, std::move(payload)); }

void register_setting_commands(CommandTable& table) {
  using namespace settings;
  // Adds one command for each row, so a new plain boolean setting needs only a new row above.
  for (const auto& row : kBoolSettings) table.add(row.command, Mode::sync, bool_body(row));

  table.add("change_audio_feedback_volume_setting", Mode::sync,
            store_arg<float>("volume", [](AppSettings& s, float v) { s.audio_feedback_volume = v; }));
  table.add("change_word_correction_threshold_setting", Mode::sync,
            store_arg<double>("threshold", [](AppSettings& s, double v) { s.word_correction_threshold = v; }));
  // The delay between placing the text and the paste chord; the pages offer
  // 10 to 200 ms, other values are stored as given like the other numbers.
  table.add("change_paste_delay_setting", Mode::sync,
            store_arg<std::uint64_t>("delay_ms", [](AppSettings& s, std::uint64_t v) { s.paste_delay_ms = v; }));
  // The text is stored as it comes, without comparing it with a list of languages.
  table.add("change_selected_language_setting", Mode::sync,
            store_arg<std::string>("language", [](AppSettings& s, const std::string& v) { s.selected_language = v; }));
  table.add("change_stt_ws_post_process_prompt_setting", Mode::sync,
            store_arg<std::string>("prompt", [](AppSettings& s, const std::string& v) {
              // Trimmed, so a prompt of nothing but blanks is stored as an empty text.
              s.stt_ws_post_process_prompt = std::string(llm_client::trim_whitespace(v));
            }));
  // The third argument is what an unknown text becomes: a theme name that is not in the enum
  // stores marimba, logs a warning and still succeeds.
  table.add("change_sound_theme_setting", Mode::sync,
            store_enum("theme", &AppSettings::sound_theme, SoundTheme::marimba, "sound theme"));
  table.add("change_paste_method_setting", Mode::sync,
            store_enum("method", &AppSettings::paste_method, PasteMethod::ctrl_v, "paste method"));
  table.add("change_typing_tool_setting", Mode::sync,
            store_enum("tool", &AppSettings::typing_tool, TypingTool::automatic, "typing tool"));
  // The fallback is deliberately not the default (copy_to_clipboard).
  table.add("change_clipboard_handling_setting", Mode::sync,
            store_enum("handling", &AppSettings::clipboard_handling, ClipboardHandling::dont_modify,
                       "clipboard handling"));
  table.add("change_auto_submit_key_setting", Mode::sync,
            store_enum("key", &AppSettings::auto_submit_key, AutoSubmitKey::enter, "auto submit key"));

  // From here on the handlers do something store_arg has no place for: refusing an unknown text, a
  // follow-up call, an optional argument or a reply other than null.
  table.add("change_stt_backend_setting", Mode::sync, change_stt_backend_setting);
  table.add("change_overlay_position_setting", Mode::sync, change_overlay_position_setting);
  table.add("change_app_language_setting", Mode::sync, change_app_language_setting);
  table.add("change_external_script_path_setting", Mode::sync, change_external_script_path_setting);
  table.add("get_available_typing_tools", Mode::sync, get_available_typing_tools);
  table.add("trigger_update_check", Mode::sync, trigger_update_check);
}

}  // namespace vellacor::commands
