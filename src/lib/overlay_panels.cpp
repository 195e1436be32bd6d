/*
 * Describes the two overlay panels as plain data and turns such a description into a hidden window
 * without decorations. Building and page loading are separate steps joined only by the window
 * label: build_overlay_panel creates the window with its page deferred, and
 * load_overlay_panel_pages finds it again later. The build has to come first, because a label
 * without a window is skipped silently.
 */
#include "lib/overlay_panels.hpp"

#include "chat_overlay/state.hpp"
#include "core/log.hpp"
#include "overlay/recording_overlay.hpp"

namespace vellacor::lib {

PanelDescription recording_overlay_description(desktop::LogicalPosition position) {
  PanelDescription p;
  p.label = overlay::kRecordingOverlayLabel;
  p.page = "src/overlay/index.html";
  p.title = "Recording";
  p.size = {280, 36};
  p.position = position;
  p.log_target = "vellacor_app_lib::overlay";
  // Ends in a colon and a space because build_overlay_panel appends the error text directly.
  p.failure_text = "Failed to create recording overlay panel: ";
  return p;
}

PanelDescription chat_overlay_description(double x, double y, double width, double height) {
  PanelDescription p;
  p.label = chat_overlay::kChatOverlayLabel;
  p.page = "src/chat/index.html";
  p.title = "Chat";
  p.size = {width, height};
  p.min_size = desktop::LogicalSize{320, 320};
  p.resizable = true;
  p.position = {x, y};
  p.movable_by_background = true;
  p.accepts_keyboard = true;
  p.log_target = "vellacor_app_lib::chat_overlay";
  p.failure_text = "Failed to create chat overlay panel: ";
  return p;
}

std::optional<desktop::Window> build_overlay_panel(const desktop::App& app, const PanelDescription& panel) {
  desktop::WindowConfig c;
  c.label = panel.label;
  c.url = panel.page;
  c.title = panel.title;
  c.size = panel.size;
  c.min_size = panel.min_size;
  c.resizable = panel.resizable;
  c.position = panel.position;
  c.decorations = false;
  c.transparent = true;
  c.visible = false;
  c.panel = true;
  c.movable_by_background = panel.movable_by_background;
  c.panel_accepts_keyboard = panel.accepts_keyboard;
  // Keeps the page from loading with the window; load_page starts it later.
  c.load_deferred = true;

  // Making the panel must neither activate the application nor give it a Dock entry.
  auto previous = app.activation_policy();
  (void)app.set_activation_policy(desktop::ActivationPolicy::prohibited);
  // app is const here, so the window is created through a copy of the handle.
  desktop::App handle = app;
  auto window = handle.create_window(c);
  // Both ways out set the previous activation policy again; a new early return must do the same,
  // or the application stays at prohibited.
  if (!window) {
    log::error(panel.log_target, "{}{}", panel.failure_text, window.error());
    (void)app.set_activation_policy(previous);
    return std::nullopt;
  }
  (void)app.set_activation_policy(previous);
  (void)window->hide();
  return *window;
}

void load_overlay_panel_pages(const desktop::App& app) {
  // Each panel is looked up on its own, so one that could not be built does not hold back the
  // other.
  for (const char* label : {overlay::kRecordingOverlayLabel, chat_overlay::kChatOverlayLabel})
    if (auto window = app.get_window(label)) (void)window->load_page();
  // Every dictation shows the recording overlay while the key press opens
  // the microphone; its first showing must not be the one that realizes it.
  if (auto overlay = app.get_window(overlay::kRecordingOverlayLabel)) (void)overlay->realize();
}

}  // namespace vellacor::lib
