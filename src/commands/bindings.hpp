#pragma once
// The shortcut commands of the settings pages: changing, resetting,
// suspending and resuming one binding, switching the keyboard implementation
// while the program runs, and the native hook's key-recording mode.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "settings/app_settings.hpp"

namespace vellacor::commands {

// Reply of change_binding and reset_binding: `binding` is set exactly when
// `success` is, `error` exactly when it is not.
struct BindingResponse {
  bool success = false;
  std::optional<settings::ShortcutBinding> binding;
  std::optional<std::string> error;
};
Json to_json(const BindingResponse& response);

// Result of changing keyboard implementation.
struct ImplementationChangeResult {
  bool success = true;
  // List of binding IDs that were reset to defaults due to incompatibility.
  std::vector<std::string> reset_bindings;
};
Json to_json(const ImplementationChangeResult& result);

// The stored bindings of a fresh settings record.
std::map<std::string, settings::ShortcutBinding> get_bindings();

std::expected<BindingResponse, std::string> change_binding(const desktop::App& app, const std::string& id,
                                                           const std::string& binding);
std::expected<BindingResponse, std::string> reset_binding(const desktop::App& app, const std::string& id);
std::expected<void, std::string> suspend_binding(const desktop::App& app, const std::string& id);
std::expected<void, std::string> resume_binding(const desktop::App& app, const std::string& id);

std::expected<ImplementationChangeResult, std::string> change_keyboard_implementation(const desktop::App& app,
                                                                                       const std::string& text);
std::expected<void, std::string> start_kestu_keys_recording(const desktop::App& app, const std::string& binding_id);
std::expected<void, std::string> stop_kestu_keys_recording(const desktop::App& app);

void register_binding_commands(CommandTable& table);

}  // namespace vellacor::commands
