#pragma once
// The chat panel's states, created empty at start-up.
#include <mutex>
#include <optional>
#include <string>

#include "desktop/app.hpp"
#include "remote_stt/session.hpp"

namespace vellacor::chat_overlay {

enum class ChatOverlayPosition { top_left, top_right, bottom_left, bottom_right };

// The chat's voice question: at most one manual remote session at a time.
struct ChatVoiceState {
  std::mutex mutex;
  std::unique_ptr<remote_stt::RemoteSttSession> session;
};

struct ChatSelectedTextState {
  std::mutex mutex;
  std::optional<std::string> text;
};

struct ChatOverlayPositionState {
  std::mutex mutex;
  ChatOverlayPosition position = ChatOverlayPosition::bottom_right;
};

struct LogicalBounds {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const LogicalBounds&) const = default;
};

// The monitor under the mouse pointer, else the primary monitor.
std::optional<desktop::Monitor> cursor_monitor(const desktop::App& app);

// Where the chat panel is created: the stored bounds (at least 320 x 320), or
// a 380 x 520 box 24 units from the chosen corner of the monitor under the
// pointer (else the primary one). Nothing when no monitor can be found.
std::optional<LogicalBounds> chat_overlay_initial_bounds(const desktop::App& app);

// Hides the main window and, once it is hidden, leaves the dock-less
// accessory mode on so that the panels keep floating over other programs.
void hide_main_window_to_accessory(const desktop::App& app);

}  // namespace vellacor::chat_overlay
