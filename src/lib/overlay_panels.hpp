#pragma once
// The two floating panels beside the main window: made once, hidden, at
// start-up; later shown, moved and hidden by their own modules. Their pages
// load only once the main window has drawn its first screen (or at once when
// the start is hidden, or when a panel is shown earlier): loading them beside
// the main page in the one shared web process delayed the main window.
#include <optional>
#include <string>

#include "desktop/app.hpp"

namespace vellacor::lib {

struct PanelDescription {
  std::string label;
  std::string page;
  std::string title;
  desktop::LogicalSize size;
  std::optional<desktop::LogicalSize> min_size;
  bool resizable = true;
  desktop::LogicalPosition position;
  bool movable_by_background = false;
  bool accepts_keyboard = false;  // the chat panel takes the keyboard when opened
  std::string log_target;
  std::string failure_text;
};

PanelDescription recording_overlay_description(desktop::LogicalPosition position);
PanelDescription chat_overlay_description(double x, double y, double width, double height);

// Builds the window as a non-activating floating panel, hidden, with the
// activation policy held at Prohibited meanwhile and set back afterwards.
// Nothing when the window could not be built (logged).
std::optional<desktop::Window> build_overlay_panel(const desktop::App& app, const PanelDescription& panel);

// Starts the pages of the panels that exist (nothing for a page already
// loading) and realizes the recording overlay, hidden. Main thread.
void load_overlay_panel_pages(const desktop::App& app);

}  // namespace vellacor::lib
