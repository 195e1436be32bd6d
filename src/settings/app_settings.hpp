#pragma once
// The one settings record of the application, its enumerations and
// sub-records, and the two JSON forms in which it leaves the process: the
// store form (kept under "settings" in settings_store.json) and the IPC form
// (the text the settings pages receive).
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellacor::settings {

// Variants are listed in their stored order; enum_text() gives the stored text.
enum class SoundTheme { marimba, pop, custom };
enum class SttBackend { local, remote_ws };
enum class OverlayPosition { none, top, bottom };
enum class LogLevel { trace, debug, info, warn, error };
enum class ModelUnloadTimeout { never, immediately, min2, min5, min10, min15, hour1, sec5 };
enum class RecordingRetentionPeriod { never, preserve_limit, days3, weeks2, months3 };
enum class PasteMethod { ctrl_v, direct, none, shift_insert, ctrl_shift_v, external_script };
enum class ClipboardHandling { dont_modify, copy_to_clipboard };
enum class AutoSubmitKey { enter, ctrl_enter, cmd_enter };
enum class KeyboardImplementation { framework, kestu_keys };
// `automatic` is stored as "auto" (a C++ keyword).
enum class TypingTool { automatic, wtype, kwtype, dotool, ydotool, xdotool };

// Stored texts (identical in the IPC form) and variant names (debug text only).
template <typename E>
struct EnumTexts;

template <>
struct EnumTexts<SoundTheme> {
  static constexpr std::array<std::string_view, 3> texts{"marimba", "pop", "custom"};
  static constexpr std::array<std::string_view, 3> names{"Marimba", "Pop", "Custom"};
};

template <>
struct EnumTexts<SttBackend> {
  static constexpr std::array<std::string_view, 2> texts{"local", "remote_ws"};
  static constexpr std::array<std::string_view, 2> names{"Local", "RemoteWs"};
};

template <>
struct EnumTexts<OverlayPosition> {
  static constexpr std::array<std::string_view, 3> texts{"none", "top", "bottom"};
  static constexpr std::array<std::string_view, 3> names{"None", "Top", "Bottom"};
};

template <>
struct EnumTexts<LogLevel> {
  static constexpr std::array<std::string_view, 5> texts{"trace", "debug", "info", "warn", "error"};
  static constexpr std::array<std::string_view, 5> names{"Trace", "Debug", "Info", "Warn", "Error"};
};

template <>
struct EnumTexts<ModelUnloadTimeout> {
  static constexpr std::array<std::string_view, 8> texts{"never", "immediately", "min2", "min5", "min10", "min15", "hour1", "sec5"};
  static constexpr std::array<std::string_view, 8> names{"Never", "Immediately", "Min2", "Min5", "Min10", "Min15", "Hour1", "Sec5"};
};

template <>
struct EnumTexts<RecordingRetentionPeriod> {
  static constexpr std::array<std::string_view, 5> texts{"never", "preserve_limit", "days3", "weeks2", "months3"};
  static constexpr std::array<std::string_view, 5> names{"Never", "PreserveLimit", "Days3", "Weeks2", "Months3"};
};

template <>
struct EnumTexts<PasteMethod> {
  static constexpr std::array<std::string_view, 6> texts{"ctrl_v", "direct", "none", "shift_insert", "ctrl_shift_v", "external_script"};
  static constexpr std::array<std::string_view, 6> names{"CtrlV", "Direct", "None", "ShiftInsert", "CtrlShiftV", "ExternalScript"};
};

template <>
struct EnumTexts<ClipboardHandling> {
  static constexpr std::array<std::string_view, 2> texts{"dont_modify", "copy_to_clipboard"};
  static constexpr std::array<std::string_view, 2> names{"DontModify", "CopyToClipboard"};
};

template <>
struct EnumTexts<AutoSubmitKey> {
  static constexpr std::array<std::string_view, 3> texts{"enter", "ctrl_enter", "cmd_enter"};
  static constexpr std::array<std::string_view, 3> names{"Enter", "CtrlEnter", "CmdEnter"};
};

template <>
struct EnumTexts<KeyboardImplementation> {
  static constexpr std::array<std::string_view, 2> texts{"framework", "kestu_keys"};
  static constexpr std::array<std::string_view, 2> names{"Framework", "KestuKeys"};
};

template <>
struct EnumTexts<TypingTool> {
  static constexpr std::array<std::string_view, 6> texts{"auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool"};
  static constexpr std::array<std::string_view, 6> names{"Auto", "Wtype", "Kwtype", "Dotool", "Ydotool", "Xdotool"};
};

template <typename E>
constexpr std::string_view enum_text(E value) {
  return EnumTexts<E>::texts[static_cast<std::size_t>(value)];
}
template <typename E>
constexpr std::string_view variant_name(E value) {
  return EnumTexts<E>::names[static_cast<std::size_t>(value)];
}
// Byte-for-byte match against the stored texts (what the setting commands
// accept); nothing when the text is not one of them.
template <typename E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& texts = EnumTexts<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

struct ShortcutBinding {
  std::string id;
  std::string name;
  std::string description;
  std::string default_binding;
  std::string current_binding;
  bool operator==(const ShortcutBinding&) const = default;
};

struct PostProcessProvider {
  std::string id;
  std::string label;
  std::string base_url;
  bool allow_base_url_edit = false;
  std::optional<std::string> models_endpoint;
  bool supports_structured_output = false;
  bool operator==(const PostProcessProvider&) const = default;
};

struct LLMPrompt {
  std::string id;
  std::string name;
  std::string prompt;
  bool operator==(const LLMPrompt&) const = default;
};

struct ChatOverlayBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ChatOverlayBounds&) const = default;
};

// A plain value: copies share nothing. The field initialisers are the plain
// defaults; the built-in lists and the interface language come from
// default_app_settings() (defaults.hpp), which is what a fresh record is.
struct AppSettings {
  std::map<std::string, ShortcutBinding> bindings;
  bool push_to_talk = false;
  bool audio_feedback = false;
  float audio_feedback_volume = 1.0f;
  SoundTheme sound_theme = SoundTheme::marimba;
  bool start_hidden = false;
  bool autostart_enabled = false;
  bool update_checks_enabled = true;
  std::string selected_model;
  SttBackend stt_backend = SttBackend::remote_ws;
  bool stt_ws_post_process_enabled = true;
  std::string stt_ws_post_process_prompt;
  bool always_on_microphone = false;
  std::optional<std::string> selected_microphone;
  std::optional<std::string> clamshell_microphone;
  std::optional<std::string> selected_output_device;
  std::optional<std::string> selected_system_audio_device;
  bool translate_to_english = false;
  std::string selected_language = "auto";
  OverlayPosition overlay_position = OverlayPosition::bottom;
  std::optional<ChatOverlayBounds> chat_overlay_bounds;
  bool debug_mode = false;
  LogLevel log_level = LogLevel::debug;
  std::vector<std::string> custom_words;
  ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::never;
  double word_correction_threshold = 0.18;
  std::uint64_t history_limit = 100;
  RecordingRetentionPeriod recording_retention_period = RecordingRetentionPeriod::preserve_limit;
  PasteMethod paste_method = PasteMethod::ctrl_v;
  ClipboardHandling clipboard_handling = ClipboardHandling::copy_to_clipboard;
  bool show_clipboard_notification = true;
  bool auto_submit = false;
  AutoSubmitKey auto_submit_key = AutoSubmitKey::enter;
  bool post_process_enabled = false;
  std::string post_process_provider_id = "openai";
  std::vector<PostProcessProvider> post_process_providers;
  std::map<std::string, std::string> post_process_api_keys;  // secrets: see store.hpp
  std::map<std::string, std::string> post_process_models;
  std::vector<LLMPrompt> post_process_prompts;
  std::optional<std::string> post_process_selected_prompt_id;
  bool mute_while_recording = false;
  bool append_trailing_space = false;
  std::string app_language;
  bool experimental_enabled = false;
  KeyboardImplementation keyboard_implementation = KeyboardImplementation::kestu_keys;
  bool show_tray_icon = true;
  std::uint64_t paste_delay_ms = 60;
  TypingTool typing_tool = TypingTool::automatic;
  std::optional<std::string> external_script_path;
  std::optional<std::vector<std::string>> custom_filler_words;

  bool operator==(const AppSettings&) const = default;
};

inline constexpr std::size_t kAppSettingsFieldCount = 50;
// Records written before the later fields existed; see app_settings_from_value.
inline constexpr std::size_t kAppSettingsMinPositionalCount = 49;

// What the pages see in place of a stored API key: fixed, non-empty, and
// unrelated to the key itself.
inline constexpr std::string_view kApiKeyMarker = "********";

// Store form: a JSON object (keys sorted by the JSON layer); the API keys are
// written as empty texts because they live in the credential store, and the
// volume as the 64-bit float equal to its 32-bit value.
nlohmann::json app_settings_to_value(const AppSettings& settings);

// IPC form: compact JSON text, keys in declaration order, the volume as the
// shortest text of its 32-bit value, every non-empty API key replaced by
// kApiKeyMarker.
std::string serialize_app_settings(const AppSettings& settings);

nlohmann::ordered_json serialize_shortcut_binding(const ShortcutBinding& binding);
nlohmann::ordered_json serialize_llm_prompt(const LLMPrompt& prompt);

// "AppSettings { bindings: {...}, push_to_talk: false, ... }" with variant
// names for enumerations; API key values are masked, so this may be logged.
std::string debug_text(const AppSettings& settings);

}  // namespace vellacor::settings
