#pragma once
// Routing of each binding to the framework's shortcut service or the native
// keyboard hook, and the start-up registrations of both.
#include <expected>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "settings/app_settings.hpp"

namespace vellacor::shortcut {

bool binding_needs_kestu_keys(std::string_view combination, settings::KeyboardImplementation implementation);
std::expected<void, std::string> register_shortcut(const desktop::App& app, settings::ShortcutBinding binding);
std::expected<void, std::string> unregister_shortcut(const desktop::App& app, settings::ShortcutBinding binding);
std::expected<void, std::string> validate_kestu_keys_shortcut(std::string_view combination,
                                                              settings::KeyboardImplementation implementation);
std::expected<void, std::string> ensure_kestu_keys_state(const desktop::App& app);
std::expected<void, std::string> register_kestu_keys_binding(const desktop::App& app,
                                                             settings::ShortcutBinding binding);
std::expected<void, std::string> unregister_kestu_keys_binding(const desktop::App& app,
                                                               settings::ShortcutBinding binding);
std::expected<void, std::string> init_kestu_keys_shortcuts(const desktop::App& app);
// Whether a binding may be registered at all. The chat panel asks the remote
// service: without one its binding stays in the settings (for a build that
// has the service) but no combination is taken from other applications for it.
bool binding_registrable(const desktop::App& app, std::string_view id);
void init_framework_shortcuts(const desktop::App& app);

// Registers the shortcut layer and the cancel shortcut's hooks as managed
// state, for the shell and the dictation flow.
void install(const desktop::App& app);

}  // namespace vellacor::shortcut
