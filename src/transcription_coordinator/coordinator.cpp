/*
 * Turns shortcut presses, releases, cancels and finish notices into one ordered stream of
 * commands, handled by a single background thread that moves between idle, recording and
 * processing. The send and notify methods of Coordinator only queue a command; Loop takes them one
 * at a time and alone owns the stage, so it needs no lock. An accepted press starts an action, and
 * a second press or a push-to-talk release stops it. The stage then stays at processing until a
 * finish notice arrives, which ProcessingFinishedGuard sends from its destructor.
 */
#include "transcription_coordinator/coordinator.hpp"

#include <exception>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "overlay/cancel_shortcut.hpp"
#include "overlay/copy_overlay_state.hpp"
#include "overlay/recording_overlay.hpp"

namespace vellacor::transcription_coordinator {

namespace {

constexpr std::string_view kChannelClosed = "Transcription coordinator channel closed";

// Everything the coordinator thread owns; nothing here is shared.
class Loop {
 public:
  Loop(std::weak_ptr<desktop::AppCore> app, CoordinatorDeps deps) : app_(std::move(app)), deps_(std::move(deps)) {}

  void run(core::Receiver<CoordinatorCommand> receiver) {
    // Ends when recv yields no command, which is the thread's only way out of the loop.
    while (auto command = receiver.recv()) {
      // One failing message must not take dictation down with it: log, go
      // back to idle and keep serving.
      try {
        handle(*command);
      } catch (const std::exception& e) {
        fail(e.what());
      } catch (...) {
        fail("unknown exception");
      }
      // Called after failed commands too, with the stage that resulted.
      if (deps_.on_handled) deps_.on_handled(stage_);
    }
    log::debug(kLogTarget, "Transcription coordinator exited");
  }

 private:
  // Goes to idle from any stage, so that the next press can start afresh.
  void fail(std::string_view what) {
    log::error(kLogTarget, "Transcription coordinator panicked: {}", what);
    stage_ = IdleStage{};
  }

  void handle(const CoordinatorCommand& command) {
    if (std::holds_alternative<ProcessingFinishedCommand>(command)) {
      log::info(kLogTarget, "Coordinator: transcription pipeline returned to idle");
      // Accepted in every stage, and the only regular way out of processing.
      stage_ = IdleStage{};
    } else if (auto* cancel = std::get_if<CancelCommand>(&command)) {
      handle_cancel(*cancel);
    } else {
      auto& input = std::get<InputCommand>(command);
      if (input.is_pressed)
        handle_press(input);
      else
        handle_release(input);
    }
  }

  // While processing, a cancel leaves the stage alone: going idle early would let a new recording
  // start beside a pipeline that is still running. If the stage is already idle,
  // recording_was_active changes only the log line.
  void handle_cancel(const CancelCommand& cancel) {
    if (std::holds_alternative<ProcessingStage>(stage_)) {
      log::info(kLogTarget, "Coordinator: cancellation requested during processing; staying busy until pipeline exits");
    } else if (std::holds_alternative<RecordingStage>(stage_) || cancel.recording_was_active) {
      log::info(kLogTarget, "Coordinator: cancellation returned pipeline to idle");
      stage_ = IdleStage{};
    } else {
      log::info(kLogTarget, "Coordinator: cancellation received while already idle");
    }
  }

  void handle_press(const InputCommand& input) {
    auto now = deps_.now();
    // The first press has no reference time and passes. The time is shared by all bindings, so a
    // quick press of a different shortcut is dropped as well.
    if (last_press_) {
      // A clock that went backwards counts as no time at all.
      auto since = now > *last_press_ ? now - *last_press_ : std::chrono::steady_clock::duration::zero();
      if (since < kDebounce) {
        log::debug(kLogTarget, "Debounced press for '{}'", input.binding_id);
        // Returns before the reference time moves, so rapid presses cannot extend the wait. With
        // presses at 0, 0.6 and 1.2 times kDebounce, the second is dropped and the third passes,
        // being measured from the first.
        return;
      }
    }
    // Busy and failed presses move the reference time too.
    last_press_ = now;

    const auto& id = input.binding_id;
    auto* recording = std::get_if<RecordingStage>(&stage_);
    // Without push-to-talk the same binding toggles: it starts from idle and stops its own
    // recording, while another binding cannot stop it.
    if (!input.push_to_talk) {
      if (std::holds_alternative<IdleStage>(stage_)) {
        log::info(kLogTarget, "Coordinator: starting recording for '{}'", id);
        start_step(input);
      } else if (recording && recording->binding_id == id) {
        log::info(kLogTarget, "Coordinator: stopping recording for '{}'", id);
        stop_step(input);
      } else {
        log::info(kLogTarget, "Coordinator: ignoring press for '{}' because pipeline is busy", id);
      }
    } else if (std::holds_alternative<IdleStage>(stage_)) {
      log::info(kLogTarget, "Coordinator: starting recording for '{}' (push-to-talk)", id);
      start_step(input);
    }
  }

  // Releases are not debounced, so a very short hold still stops. The release of a press that was
  // dropped finds no recording of its own and is ignored.
  void handle_release(const InputCommand& input) {
    auto* recording = std::get_if<RecordingStage>(&stage_);
    if (!input.push_to_talk || !recording || recording->binding_id != input.binding_id) return;
    log::info(kLogTarget, "Coordinator: stopping recording for '{}' (push-to-talk release)", input.binding_id);
    stop_step(input);
  }

  // A missing lookup function counts as no action. Null tells both callers to return with the
  // stage unchanged.
  std::shared_ptr<ShortcutAction> action_for(const std::string& id) {
    auto action = deps_.find_action ? deps_.find_action(id) : nullptr;
    if (!action) log::warn(kLogTarget, "No action in ACTION_MAP for '{}'", id);
    return action;
  }

  void start_step(const InputCommand& input) {
    auto action = action_for(input.binding_id);
    if (!action) return;
    auto app = lock_app();
    if (!app) return;
    action->start(*app, input.binding_id, input.hotkey_string);
    // The stage follows what the recorder reports, not the mere call to start. If start failed
    // quietly, the stage stays idle and the next press tries again instead of stopping nothing.
    if (deps_.is_recording && deps_.is_recording(*app)) {
      log::info(kLogTarget, "Coordinator: '{}' entered recording stage", input.binding_id);
      stage_ = RecordingStage{input.binding_id};
    } else {
      log::warn(kLogTarget, "Coordinator: start for '{}' did not begin recording; staying idle", input.binding_id);
    }
  }

  void stop_step(const InputCommand& input) {
    auto action = action_for(input.binding_id);
    if (!action) return;
    auto app = lock_app();
    if (!app) return;
    action->stop(*app, input.binding_id, input.hotkey_string);
    log::info(kLogTarget, "Coordinator: '{}' entered processing stage", input.binding_id);
    // Set after stop() without losing a finish notice sent meanwhile: that notice waits in the
    // channel until this command is done, then returns the stage to idle.
    stage_ = ProcessingStage{};
  }

  // The application is gone only while the process shuts down; inputs
  // arriving then are dropped.
  std::optional<desktop::App> lock_app() const {
    // The strong reference lives in the returned App and keeps the application alive for the
    // length of one step; the thread itself holds only the weak one.
    auto core = app_.lock();
    if (!core) return std::nullopt;
    return desktop::App(std::move(core));
  }

  std::weak_ptr<desktop::AppCore> app_;
  CoordinatorDeps deps_;
  CoordinatorStage stage_ = IdleStage{};
  // Empty until the first press.
  std::optional<std::chrono::steady_clock::time_point> last_press_;
};

}  // namespace

// For example "Recording(transcribe)" for a recording begun by the binding "transcribe".
std::string describe(const CoordinatorStage& stage) {
  if (auto* r = std::get_if<RecordingStage>(&stage)) return "Recording(" + r->binding_id + ")";
  return std::holds_alternative<IdleStage>(stage) ? "Idle" : "Processing";
}

std::shared_ptr<Coordinator> Coordinator::start(const desktop::App& app, CoordinatorDeps deps) {
  auto [sender, receiver] = core::channel<CoordinatorCommand>();
  // Copied out before deps is moved into the thread, because cancelling is done by the Coordinator
  // and not by the loop.
  auto cancel = deps.cancel_current_operation;
  // The lambda is mutable because run() changes the loop and takes the receiver over. Nobody joins
  // the detached thread, so it owns all it needs.
  std::thread([loop = Loop(app.core(), std::move(deps)), receiver = std::move(receiver)]() mutable {
    loop.run(std::move(receiver));
  }).detach();
  return std::shared_ptr<Coordinator>(new Coordinator(std::move(sender), std::move(cancel)));
}

// A command that cannot be queued is logged and dropped; callers get no sign of it.
void Coordinator::send(CoordinatorCommand command) {
  if (sender_.try_send(std::move(command)) != core::SendStatus::ok) log::warn(kLogTarget, "{}", kChannelClosed);
}

void Coordinator::send_input(std::string binding_id, std::string shortcut_text, bool is_pressed, bool push_to_talk) {
  send(InputCommand{std::move(binding_id), std::move(shortcut_text), is_pressed, push_to_talk});
}

void Coordinator::notify_cancel(bool recording_was_active) { send(CancelCommand{recording_was_active}); }

void Coordinator::notify_processing_finished() { send(ProcessingFinishedCommand{}); }

// Runs on the caller's thread and queues nothing, so the stage learns of a cancel only through
// notify_cancel.
void Coordinator::cancel_current_operation(const desktop::App& app) {
  if (cancel_)
    cancel_(app);
  else
    log::warn(kLogTarget, "No cancel path available; nothing cancelled");
}

// Being a destructor, this runs however the pipeline's scope is left, early returns and exceptions
// included; without the notice the stage would stay at processing and refuse presses.
ProcessingFinishedGuard::~ProcessingFinishedGuard() {
  overlay::unregister_cancel_shortcut(app_);
  if (auto coordinator = app_.try_state<TranscriptionCoordinator>()) coordinator->notify_processing_finished();
  if (!main_window_was_visible_) return;
  auto state = overlay::lookup_copy_overlay_state(app_);
  // The window stays hidden here only if an overlay state exists and its restore flag is set; with
  // no state it is shown again.
  if (!state || !state->restore_main_window.load()) overlay::unhide_main_window(app_);
}

}  // namespace vellacor::transcription_coordinator
