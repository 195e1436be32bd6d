#pragma once
// The 280 x 36 recording overlay panel: where it sits on the monitor under
// the cursor for the `overlay_position` setting, its states during a
// dictation, and its second life as the copy overlay after a paste.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"

namespace vellacor::overlay {

inline constexpr double kOverlayWidth = 280, kOverlayHeight = 36, kOverlayTopMargin = 46, kOverlayBottomMargin = 15;
inline constexpr const char* kRecordingOverlayLabel = "recording_overlay";
inline constexpr std::string_view kLogTarget = "vellacor_app_lib::overlay";

// How long the panel stays up after "hide-overlay" (so the page can animate)
// and how long a copy overlay shows. Register as managed state to change
// them (tests); absent, the defaults hold.
struct OverlayDelays {
  std::chrono::milliseconds hide_delay{300};
  std::chrono::milliseconds copy_overlay_lifetime{3000};
};

std::optional<desktop::LogicalPosition> recording_overlay_position(const desktop::App& app);
void update_recording_overlay_position(const desktop::App& app);

// Shows the overlay in a state ("recording", "transcribing", "processing")
// unless the overlay is turned off; it replaces a copy overlay and hides the
// main window.
void show_recording_overlay(const desktop::App& app, std::string_view state);
// Tells the page to hide and hides the panel after the hide delay, unless the
// overlay was shown again meanwhile. Also removes the cancel shortcut.
void hide_recording_overlay(const desktop::App& app);
// Shows the final text for copying (also with the overlay turned off, placed
// as for bottom) and hides it after its lifetime unless anything showed or
// hid the overlay meanwhile.
void show_copy_overlay(const desktop::App& app, const std::string& text);

// Tells the user in the overlay that the dictation just made could not be
// added to the history and is kept until it can be: once the overlay is free
// (the dictation's own showing over, for a few seconds at most), for a copy
// overlay's lifetime. Anything shown meanwhile wins; the call returns at once.
void show_history_kept_notice(const desktop::App& app);

// The short form the copy overlay shows: the first 10 characters (code
// points), followed by "..." when the text is longer.
std::string copy_overlay_preview(std::string_view text);

// Brings the main window back without focusing it: regular activation
// policy, unminimize, show.
void unhide_main_window(const desktop::App& app);
// Takes the copy overlay's `restore_main_window` flag (one atomic swap, so
// only one of competing dismissals wins) and unhides the main window when it
// was set.
void bring_back_main_window(const desktop::App& app);
// Hides a showing copy overlay and brings the main window back if the
// dictation had hidden it (the cancel binding and the dismiss command).
void dismiss_copy_overlay(const desktop::App& app);

}  // namespace vellacor::overlay
