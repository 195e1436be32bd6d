#pragma once
// Strict reading of a stored settings record: every value that is present must
// have its exact form, absent keys take their defaults, unknown keys are
// skipped. The first fault ends the read with a text in the usual form
// ("missing field `bindings`", "invalid type: null, expected a boolean", ...).
// Pure functions: no lock, no store, no logging.
#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/app_settings.hpp"

namespace vellacor::settings {

template <typename T>
using ReadResult = std::expected<T, std::string>;

// A JSON object (members visited in ascending byte order of their names) or
// the positional array of 49 or 50 field values.
ReadResult<AppSettings> app_settings_from_value(const nlohmann::json& value);

ReadResult<std::map<std::string, ShortcutBinding>> shortcut_binding_map_from_value(const nlohmann::json& value);
ReadResult<std::vector<PostProcessProvider>> post_process_provider_list_from_value(const nlohmann::json& value);
ReadResult<std::vector<LLMPrompt>> llm_prompt_list_from_value(const nlohmann::json& value);
// Nothing for JSON null.
ReadResult<std::optional<ChatOverlayBounds>> chat_overlay_bounds_from_value(const nlohmann::json& value);
ReadResult<std::map<std::string, std::string>> string_map_from_value(const nlohmann::json& value);
ReadResult<std::vector<std::string>> string_list_from_value(const nlohmann::json& value);

// A string, or an object with exactly one member whose value is null, naming
// one of `texts`; gives the index of the matching text.
ReadResult<std::size_t> enum_from_value(const nlohmann::json& value, std::span<const std::string_view> texts);
template <typename E>
ReadResult<E> enum_from_value(const nlohmann::json& value) {
  auto index = enum_from_value(value, EnumTexts<E>::texts);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// A string in any letter case, or an integer 1 (trace) to 5 (error).
ReadResult<LogLevel> log_level_from_value(const nlohmann::json& value);
ReadResult<LogLevel> parse_log_level(std::string_view text);

// Byte-for-byte against the eight stored texts.
ReadResult<ModelUnloadTimeout> parse_model_unload_timeout(std::string_view text);
// The same for a JSON value (also the one-member-object form).
ReadResult<ModelUnloadTimeout> model_unload_timeout_from_value(const nlohmann::json& value);

}  // namespace vellacor::settings
