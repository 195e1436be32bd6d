/*
 * Routes shortcut presses and releases to the code that carries them out. handle_shortcut_event
 * sends the two transcribe bindings to the coordinator as input and looks the others up in the
 * action map, calling start on a press and stop on a release. The coordinator finds its actions
 * through the same map, by way of the functions given to it in start_transcription_coordinator.
 * The actions hold little logic: most fetch DictationSteps from the app at the moment of the call
 * and hand over to the matching function.
 */
#include "actions/actions.hpp"

#include "core/log.hpp"
#include "overlay/copy_overlay_state.hpp"
#include "overlay/recording_overlay.hpp"
#include "settings/store.hpp"

namespace vellacor::actions {

namespace {

// Null until the steps are registered. Callers keep the pointer in a local, so the steps stay
// alive while one of them runs.
std::shared_ptr<DictationSteps> steps(const desktop::App& app) { return app.try_state<DictationSteps>(); }

// Returns void so that callers can warn and leave in a single return statement.
void missing_step(std::string_view step) { log::warn(kLogTarget, "{} is not available yet; nothing done", step); }

}  // namespace

void TranscribeAction::start(const desktop::App& app, std::string_view binding_id, std::string_view shortcut_text) {
  auto s = steps(app);
  if (!s || !s->start_dictation) return missing_step("Recording start");
  // Passes the action itself, so the step can read post_process and set main_window_was_visible on
  // the binding's own object.
  s->start_dictation(app, *this, binding_id, shortcut_text);
}

void TranscribeAction::stop(const desktop::App& app, std::string_view binding_id, std::string_view shortcut_text) {
  auto s = steps(app);
  if (!s || !s->stop_dictation) return missing_step("Dictation stop");
  s->stop_dictation(app, *this, binding_id, shortcut_text);
}

void CancelAction::start(const desktop::App& app, std::string_view, std::string_view) {
  auto copy = overlay::lookup_copy_overlay_state(app);
  // An app without copy overlay state counts as not showing one, so the press still cancels.
  if (!copy || !copy->visible.load()) {
    auto s = steps(app);
    if (!s || !s->cancel_current_operation) return missing_step("Cancellation");
    s->cancel_current_operation(app);
    return;
  }
  // The copy overlay is showing: this press only dismisses it.
  if (!copy->visible.load()) return;
  overlay::hide_recording_overlay(app);
  overlay::bring_back_main_window(app);
}

void TestAction::start(const desktop::App&, std::string_view binding_id, std::string_view shortcut_text) {
  log::info(kLogTarget, "Shortcut ID '{}': Started - {} (App: {})", binding_id, shortcut_text, kApplicationName);
}

void TestAction::stop(const desktop::App&, std::string_view binding_id, std::string_view shortcut_text) {
  log::info(kLogTarget, "Shortcut ID '{}': Stopped - {} (App: {})", binding_id, shortcut_text, kApplicationName);
}

void ToggleChatAction::stop(const desktop::App& app, std::string_view, std::string_view) {
  auto s = steps(app);
  if (!s || !s->toggle_chat_overlay_window) return missing_step("Chat panel");
  s->toggle_chat_overlay_window(app);
}

// The two transcribe entries are separate objects because each carries its own post_process and
// main_window_was_visible.
const ActionMap& action_map() {
  static const ActionMap map = {
      {"transcribe", std::make_shared<TranscribeAction>(false)},
      {"transcribe_with_post_process", std::make_shared<TranscribeAction>(true)},
      {"cancel", std::make_shared<CancelAction>()},
      {"test", std::make_shared<TestAction>()},
      {"toggle_chat", std::make_shared<ToggleChatAction>()},
  };
  return map;
}

// Exact match, null for an unknown id. The result shares ownership with the map, so repeated
// lookups give the same object and its state carries over between calls.
std::shared_ptr<ShortcutAction> find_action(std::string_view binding_id) {
  for (const auto& [id, action] : action_map())
    if (id == binding_id) return action;
  return nullptr;
}

void handle_shortcut_event(const desktop::App& app, std::string_view binding_id, std::string_view hotkey_string,
                           bool is_pressed) {
  // These ids are matched by name, not by action type: another TranscribeAction added to the map
  // would run directly on the reporting thread unless its id is added here too.
  if (binding_id == "transcribe" || binding_id == "transcribe_with_post_process") {
    // push_to_talk is read for each event, so a changed setting applies from the next press or
    // release.
    if (auto coordinator = app.try_state<transcription_coordinator::TranscriptionCoordinator>())
      coordinator->send_input(std::string(binding_id), std::string(hotkey_string), is_pressed,
                              settings::current_settings()->push_to_talk);
    else
      log::warn(kLogTarget, "TranscriptionCoordinator is not initialized");
    // Leaves even when there is no coordinator, so a transcribe action is never started from here
    // directly.
    return;
  }
  auto action = find_action(binding_id);
  if (!action) {
    log::warn(kLogTarget, "No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', Pressed: {}",
              binding_id, hotkey_string, is_pressed);
    return;
  }
  if (is_pressed)
    action->start(app, binding_id, hotkey_string);
  else if (binding_id != "cancel")
    action->stop(app, binding_id, hotkey_string);
}

std::shared_ptr<transcription_coordinator::Coordinator> start_transcription_coordinator(const desktop::App& app) {
  transcription_coordinator::CoordinatorDeps deps;
  deps.find_action = find_action;
  // A missing step answers false, so the coordinator is told that nothing is recording.
  deps.is_recording = [](const desktop::App& a) {
    auto s = steps(a);
    return s && s->is_recording && s->is_recording(a);
  };
  // Goes straight to the step, without the copy overlay check that CancelAction makes first.
  deps.cancel_current_operation = [](const desktop::App& a) {
    auto s = steps(a);
    if (!s || !s->cancel_current_operation) return missing_step("Cancellation");
    s->cancel_current_operation(a);
  };
  return transcription_coordinator::Coordinator::start(app, std::move(deps));
}

}  // namespace vellacor::actions
