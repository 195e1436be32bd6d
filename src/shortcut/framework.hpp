#pragma once
// Bindings served by the desktop framework's global-shortcut service.
#include <expected>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "desktop/global_shortcut.hpp"
#include "settings/app_settings.hpp"

namespace vellacor::shortcut {

inline constexpr std::string_view kDefaultServiceName = desktop::kShortcutServiceName;

// The desktop layer's global-shortcut service, found as managed state.
using GlobalShortcutService = desktop::GlobalShortcutService;

// Refuses what the service cannot serve: an empty text, the fn key, and
// modifiers without a main key. `service_name` names it in the messages.
std::expected<void, std::string> validate_framework_shortcut(std::string_view text,
                                                             std::string_view service_name = kDefaultServiceName);
std::expected<void, std::string> register_framework_shortcut(const desktop::App& app,
                                                             settings::ShortcutBinding binding);
std::expected<void, std::string> unregister_framework_shortcut(const desktop::App& app,
                                                               settings::ShortcutBinding binding);
settings::ShortcutBinding clone_shortcut_binding(const settings::ShortcutBinding& binding);

}  // namespace vellacor::shortcut
