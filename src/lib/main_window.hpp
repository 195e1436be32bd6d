#pragma once
// The main window ("main"): built hidden at start-up, never destroyed, brought
// forward through show_main_window, hidden instead of closed.
#include <optional>
#include <string>

#include "desktop/app.hpp"

namespace vellacor::lib {

inline constexpr const char* kMainWindowLabel = "main";

// Description of the main window; `portable_data_dir` moves its web-view data
// into "webview" there.
desktop::WindowConfig main_window_config(const std::optional<std::filesystem::path>& portable_data_dir);

// Activation policy Regular, unminimize, show, focus: each request tried and
// logged on its own. Any thread.
void show_main_window(const desktop::App& app);

// Installed for every window (it lives with the application library, beside
// the tray it resets): a close request hides the window instead (and
// leaves the Dock while a tray icon is in use); a theme change resets the tray
// icon to the idle image of the new theme; the main page's first screen
// starts the overlay panels' pages.
void handle_window_event(desktop::Window& window, const desktop::WindowEvent& event);

// "[a", "b"]"-style list used in the missing-window log line.
std::string quoted_label_list(const std::vector<std::string>& labels);

}  // namespace vellacor::lib
