#include "overlay/recording_overlay.hpp"

#include "chat_overlay/state.hpp"
#include "settings/store.hpp"

namespace vellacor::overlay {

std::optional<desktop::LogicalPosition> recording_overlay_position(const desktop::App& app) {
  auto monitor = chat_overlay::cursor_monitor(app);
  if (!monitor) return std::nullopt;
  double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
  double mx = monitor->position.x / scale, my = monitor->position.y / scale;
  double mw = monitor->size.width / scale, mh = monitor->size.height / scale;
  double x = mx + (mw - kOverlayWidth) * 0.5;
  double y = settings::get_settings().overlay_position == settings::OverlayPosition::top
                 ? my + kOverlayTopMargin
                 : my + mh - kOverlayHeight - kOverlayBottomMargin;
  return desktop::LogicalPosition{x, y};
}

void update_recording_overlay_position(const desktop::App& app) {
  auto window = app.get_window(kRecordingOverlayLabel);
  if (!window) return;
  if (auto pos = recording_overlay_position(app)) (void)window->set_position(*pos);
}

}  // namespace vellacor::overlay
