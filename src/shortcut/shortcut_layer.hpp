#pragma once
// The global-shortcut layer as the shell's `initialize_shortcuts` reaches it:
// managed state of the application, fetched by type.
// The layer (bindings on the framework's shortcut service and on the native
// keyboard hook, src/shortcut/shortcuts.hpp) registers itself under this type
// at start-up.
#include <expected>
#include <string>

#include "desktop/app.hpp"
#include "settings/app_settings.hpp"

namespace vellacor::shortcut {

inline constexpr std::string_view kLogTarget = "vellacor_app_lib::shortcut";

class ShortcutLayer {
 public:
  virtual ~ShortcutLayer() = default;

  // Starts the native keyboard hook when it is not running and registers
  // every binding with it; single failures are only logged.
  virtual std::expected<void, std::string> init_kestu_keys_shortcuts(const desktop::App& app) = 0;
  // Registers one binding with the implementation the settings choose.
  virtual std::expected<void, std::string> register_shortcut(const desktop::App& app,
                                                             const settings::ShortcutBinding& binding) = 0;
  // Reads the settings and registers the bindings with the framework's
  // shortcut service, logging each failure.
  virtual void init_framework_shortcuts(const desktop::App& app) = 0;
};

}  // namespace vellacor::shortcut
