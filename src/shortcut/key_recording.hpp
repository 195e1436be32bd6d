#pragma once
// Key-recording mode of the native hook: while the settings page records a
// new combination, every raw key event is sent to the pages as
// "kestu-keys-event" so the page can show the combination as it grows.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "kestu_keys/hotkey.hpp"
#include "kestu_keys/listener.hpp"

namespace vellacor::shortcut {

inline constexpr const char* kKeyRecordingEvent = "kestu-keys-event";

// "option_left+shift_right+a", "ctrl", "fn", "" for no modifier and no key.
std::string recorded_hotkey_string(kestu_keys::Modifiers modifiers, std::optional<kestu_keys::Key> key);

// {"modifiers", "key", "is_key_down", "hotkey_string"}, in that order.
nlohmann::ordered_json key_event_payload(const kestu_keys::KeyEvent& event);

// Body of the recording thread: runs while `running` is true and the
// application's hook state exists, one event per pass, 10 ms naps when idle.
void key_recording_loop(desktop::App app, std::shared_ptr<std::atomic<bool>> running);

}  // namespace vellacor::shortcut
