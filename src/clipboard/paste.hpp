#pragma once
// Delivering the final text of a dictation into the focused application: by
// the clipboard and a paste chord, by typing, through the user's script, or
// not at all; then the optional submit key. The recording overlay then shows
// the text as the copy overlay.
//
// Everything runs on the main thread, and never holds it: while we own the
// clipboard, other programs read it from our main loop, so each wait of a
// paste is a delayed call on that loop and each helper program runs on a
// worker thread. Pastes run one after another in the order they were asked.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"

namespace vellacor::clipboard {

inline constexpr std::string_view kLogTarget = "vellacor_app_lib::clipboard";

struct PasteRequest {
  desktop::App app;
  std::string text;          // final text
  std::string overlay_text;  // copy for the copy overlay
  std::chrono::steady_clock::time_point requested_at;
};

// Runs on the main thread (the caller posts it with App::post_to_main).
// Pastes the text, logs the outcome, then shows the copy overlay with the
// overlay text and puts the tray icon back to idle.
void paste_on_main_thread(PasteRequest request);

using PasteResult = std::expected<void, std::string>;
using PasteDone = std::function<void(PasteResult)>;

// Delivers `text` by the `paste_method` setting, holding the input simulator
// for the whole run; `done` gets the outcome on the main thread. Called off
// the main thread, it moves there first.
void paste_text(const desktop::App& app, std::string text, PasteDone done);

// How long a helper program (the paste script, a typing tool) may run before
// it is stopped. Register as managed state to change it (tests).
struct PasteLimits {
  std::chrono::milliseconds program_timeout{30000};
};


}  // namespace vellacor::clipboard
