#pragma once
// The application shell's small commands: the main window, cancelling, the
// copy overlay, the clipboard, settings and their defaults, the data and log
// directories, the file log level, the on-device model check, the two late
// initialisations (input simulator, global shortcuts) and the access token.
#include "commands/dispatcher.hpp"

namespace vellacor::commands {

// Registered by `initialize_shortcuts` after its first run; its presence
// makes later calls do nothing.
struct ShortcutsInitializedMarker {};

void register_app_commands(CommandTable& table);

}  // namespace vellacor::commands
