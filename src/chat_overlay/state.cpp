#include "chat_overlay/state.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "settings/store.hpp"

namespace vellacor::chat_overlay {

namespace {
constexpr double kWidth = 380, kHeight = 520, kMargin = 24, kMinSide = 320;

}  // namespace

std::optional<desktop::Monitor> cursor_monitor(const desktop::App& app) {
  if (auto cursor = app.cursor_position()) {
    for (auto& m : app.monitors()) {
      if (cursor->x >= m.position.x && cursor->x < m.position.x + m.size.width && cursor->y >= m.position.y &&
          cursor->y < m.position.y + m.size.height)
        return m;
    }
  }
  return app.primary_monitor();
}

std::optional<LogicalBounds> chat_overlay_initial_bounds(const desktop::App& app) {
  auto settings = settings::get_settings();
  if (settings.chat_overlay_bounds) {
    auto& b = *settings.chat_overlay_bounds;
    return LogicalBounds{b.x, b.y, std::max(b.width, kMinSide), std::max(b.height, kMinSide)};
  }
  ChatOverlayPosition corner = ChatOverlayPosition::bottom_right;
  if (auto state = app.try_state<ChatOverlayPositionState>()) {
    std::lock_guard lock(state->mutex);
    corner = state->position;
  }
  auto monitor = cursor_monitor(app);
  if (!monitor) return std::nullopt;
  double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
  double mx = monitor->position.x / scale, my = monitor->position.y / scale;
  double mw = monitor->size.width / scale, mh = monitor->size.height / scale;
  bool left = corner == ChatOverlayPosition::top_left || corner == ChatOverlayPosition::bottom_left;
  bool top = corner == ChatOverlayPosition::top_left || corner == ChatOverlayPosition::top_right;
  double x = left ? mx + kMargin : mx + mw - kWidth - kMargin;
  double y = top ? my + kMargin : my + mh - kHeight - kMargin;
  return LogicalBounds{x, y, kWidth, kHeight};
}

void hide_main_window_to_accessory(const desktop::App& app) {
  auto window = app.get_window("main");
  if (!window) return;
  if (auto hidden = window->hide(); !hidden) {
    log::warn("vellacor_app_lib::chat_overlay", "Failed to hide main window: {}", hidden.error());
    return;
  }
  if (auto set = app.set_activation_policy(desktop::ActivationPolicy::accessory); !set)
    log::warn("vellacor_app_lib::chat_overlay", "Failed to set activation policy to Accessory: {}", set.error());
}

}  // namespace vellacor::chat_overlay
