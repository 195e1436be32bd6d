#pragma once
// The chat panel: its states (created empty at start-up), where it is placed,
// how it opens and closes, and the capture of the selected text it shows.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "remote_stt/session.hpp"
#include "settings/app_settings.hpp"

namespace vellacor::chat_overlay {

inline constexpr const char* kChatOverlayLabel = "chat_overlay";
inline constexpr std::string_view kLogTarget = "vellacor_app_lib::chat_overlay";
inline constexpr const char* kSelectedTextChangedEvent = "chat-selected-text-changed";

enum class ChatOverlayPosition { top_left, top_right, bottom_left, bottom_right };

std::string_view to_string(ChatOverlayPosition position);
std::optional<ChatOverlayPosition> chat_overlay_position_from_string(std::string_view text);

// Reads the text selected in the frontmost application (possibly empty) or
// answers an error text. The start-up step registers the X11 reader; it has
// a time limit of its own, so the toggle never hangs on a silent owner.
struct SelectedTextSource {
  std::function<std::expected<std::string, std::string>()> read;
};

// The chat's voice question: at most one manual remote session at a time.
struct ChatVoiceState {
  std::mutex mutex;
  std::unique_ptr<remote_stt::RemoteSttSession> session;
  // Counts the cancels: a start still connecting when one comes (a cancel
  // does not wait for it) drops the session it then gets.
  std::uint64_t cancels = 0;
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

// The corner in ChatOverlayPositionState; bottom_right without the state.
ChatOverlayPosition read_chat_overlay_position(const desktop::App& app);

// Bounds worth keeping: finite numbers, a size of 1 to 100000 and a corner
// within +-1000000 units. Anything else would only put the panel where
// nobody can reach it.
bool chat_overlay_bounds_are_sane(const settings::ChatOverlayBounds& bounds);

// Where the panel belongs now: the saved bounds (at least 320 x 320) when
// they are sane and meet a monitor (or no monitor is known), else a 380 x 520
// box 24 units from the chosen corner of the monitor under the pointer (else
// the primary one). Nothing when no monitor can be found.
std::optional<LogicalBounds> compute_chat_overlay_bounds(const desktop::App& app);

// Gives the panel the size and place of compute_chat_overlay_bounds.
void position_chat_overlay(const desktop::App& app);

// Opens the panel (selection captured first, while the other application is
// still in front; main window hidden; placed; shown with the keyboard focus)
// or closes it (and cancels a running voice input).
void toggle_chat_overlay_window(const desktop::App& app);

// The kept selection, or nothing.
std::optional<std::string> read_chat_selected_text(const desktop::App& app);

// Reads the selection now, keeps it trimmed and announces every change with
// "chat-selected-text-changed". A failed read keeps and returns the previous
// text. `log_changes` switches the informational log lines.
std::optional<std::string> capture_selected_text_for_chat(const desktop::App& app, bool log_changes);

// Takes a running chat voice input out of the state and closes it, and
// makes a start still connecting drop its session. True when there was one.
bool cancel_chat_voice_session(const desktop::App& app);

// Hides the main window and, once it is hidden, leaves the dock-less
// accessory mode on so that the panels keep floating over other programs.
void hide_main_window_to_accessory(const desktop::App& app);

}  // namespace vellacor::chat_overlay
