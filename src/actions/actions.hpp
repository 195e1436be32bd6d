#pragma once
// The actions behind the key bindings, the process-wide action map, and the
// one entry point both shortcut implementations report presses and releases
// to. The two transcribe bindings go through the transcription coordinator;
// every other binding's action runs at once on the reporting thread.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/app.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace vellacor::actions {

using transcription_coordinator::ShortcutAction;

inline constexpr std::string_view kLogTarget = "vellacor_app_lib::actions";
inline constexpr std::string_view kApplicationName = "Vellacor";

class TranscribeAction;

// The dictation steps the actions hand over to, registered as managed state
// by the modules that provide them. Each is optional: until it is
// registered the action logs a warning and does nothing else.
//   start_dictation   - recording start (model load, overlay, recording,
//                       feedback, cancel shortcut)
//   stop_dictation    - stop and the processing pipeline, which owns a
//                       ProcessingFinishedGuard for its whole run
//   cancel_current_operation - the cancel path at any stage
//   is_recording      - the audio manager's answer, asked after each start
//   toggle_chat_overlay_window - open or close the chat panel
struct DictationSteps {
  std::function<void(const desktop::App&, TranscribeAction&, std::string_view binding_id,
                     std::string_view shortcut_text)>
      start_dictation;
  std::function<void(const desktop::App&, TranscribeAction&, std::string_view binding_id,
                     std::string_view shortcut_text)>
      stop_dictation;
  std::function<void(const desktop::App&)> cancel_current_operation;
  std::function<bool(const desktop::App&)> is_recording;
  std::function<void(desktop::App)> toggle_chat_overlay_window;
};

class TranscribeAction final : public ShortcutAction {
 public:
  explicit TranscribeAction(bool post_process) : post_process(post_process) {}
  void start(const desktop::App& app, std::string_view binding_id, std::string_view shortcut_text) override;
  void stop(const desktop::App& app, std::string_view binding_id, std::string_view shortcut_text) override;

  const bool post_process;
  // Written by each start (on the coordinator thread), read by the stop
  // path's processing task elsewhere.
  std::atomic<bool> main_window_was_visible{false};
};

// A press cancels the dictation, or only dismisses a showing copy overlay.
class CancelAction final : public ShortcutAction {
 public:
  void start(const desktop::App& app, std::string_view binding_id, std::string_view shortcut_text) override;
  void stop(const desktop::App&, std::string_view, std::string_view) override {}
};

class TestAction final : public ShortcutAction {
 public:
  void start(const desktop::App& app, std::string_view binding_id, std::string_view shortcut_text) override;
  void stop(const desktop::App& app, std::string_view binding_id, std::string_view shortcut_text) override;
};

// Acts on the release, so the chat panel toggles when the keys are let go.
class ToggleChatAction final : public ShortcutAction {
 public:
  void start(const desktop::App&, std::string_view, std::string_view) override {}
  void stop(const desktop::App& app, std::string_view binding_id, std::string_view shortcut_text) override;
};

using ActionMap = std::vector<std::pair<std::string, std::shared_ptr<ShortcutAction>>>;

// Built once, by whichever thread asks first; never changed afterwards, so it
// is read without a lock. Entries in insertion order.
const ActionMap& action_map();
std::shared_ptr<ShortcutAction> find_action(std::string_view binding_id);

// The entry point of both shortcut implementations, for every press and
// release of a registered binding.
void handle_shortcut_event(const desktop::App& app, std::string_view binding_id, std::string_view hotkey_string,
                           bool is_pressed);

// Starts the real coordinator over the action map and the registered
// dictation steps (looked up per call, so steps registered later count).
std::shared_ptr<transcription_coordinator::Coordinator> start_transcription_coordinator(const desktop::App& app);

}  // namespace vellacor::actions
