#pragma once
// The commands that change one setting each, the typing-tool list and the
// update-check trigger.
#include "commands/dispatcher.hpp"

namespace vellacor::commands {

inline constexpr std::string_view kSettingsChangedEvent = "settings-changed";
// The stored interface language changed; payload the language tag.
inline constexpr std::string_view kAppLanguageChangedEvent = "app-language-changed";

// Sends "settings-changed" with `payload` to every page and back-end listener.
void emit_settings_changed(const desktop::App& app, Json payload);

void register_setting_commands(CommandTable& table);

}  // namespace vellacor::commands
