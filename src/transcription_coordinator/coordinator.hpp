#pragma once
// The transcription coordinator: every dictation trigger (shortcut press or
// release, signal, second launch, cancel, end of a processing run) becomes one
// message on one channel, handled in arrival order by one thread that owns
// the dictation stage. Starts and stops of the transcribe bindings run on
// that thread, so they never overlap.
//
// `TranscriptionCoordinator` is the managed state the rest of the application
// looks up by type; `Coordinator` is the real one.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/channel.hpp"
#include "desktop/app.hpp"
#include "transcription_coordinator/shortcut_action.hpp"

namespace vellacor::transcription_coordinator {

inline constexpr std::string_view kLogTarget = "vellacor_app_lib::transcription_coordinator";
inline constexpr auto kDebounce = std::chrono::milliseconds(30);

class TranscriptionCoordinator {
 public:
  virtual ~TranscriptionCoordinator() = default;

  // Queues one input for the coordinator thread; callable from any thread,
  // never blocks. A closed channel drops the input with a warning.
  virtual void send_input(std::string binding_id, std::string shortcut_text, bool is_pressed,
                          bool push_to_talk) = 0;
  // Tells the coordinator a cancel went through (see the cancel path).
  virtual void notify_cancel(bool recording_was_active) = 0;
  // Sent by the processing task's guard when the task ends, however it ends.
  virtual void notify_processing_finished() = 0;

  // Entry of the cancel path: discards the recording in flight, marks its
  // transcription stale and tells the coordinator. Callable from any thread,
  // never fails.
  virtual void cancel_current_operation(const desktop::App& app) = 0;
};

// --- messages and stages -----------------------------------------------------

struct InputCommand {
  std::string binding_id;
  std::string hotkey_string;  // only handed to the actions, never interpreted
  bool is_pressed = false;
  bool push_to_talk = false;
};
struct CancelCommand {
  bool recording_was_active = false;
};
struct ProcessingFinishedCommand {};
using CoordinatorCommand = std::variant<InputCommand, CancelCommand, ProcessingFinishedCommand>;

struct IdleStage {
  bool operator==(const IdleStage&) const = default;
};
struct RecordingStage {
  std::string binding_id;
  bool operator==(const RecordingStage&) const = default;
};
struct ProcessingStage {
  bool operator==(const ProcessingStage&) const = default;
};
using CoordinatorStage = std::variant<IdleStage, RecordingStage, ProcessingStage>;

std::string describe(const CoordinatorStage& stage);

// What the coordinator reaches outside itself. Everything is injectable so
// the stage logic can be driven without a microphone or a real clock.
struct CoordinatorDeps {
  // The action of a binding (the action map); null when there is none.
  std::function<std::shared_ptr<ShortcutAction>(std::string_view binding_id)> find_action;
  // Whether the audio manager records right now; asked after each start.
  // Unset counts as "not recording".
  std::function<bool(const desktop::App&)> is_recording;
  // The cancel path itself; unset: nothing is cancelled (a warning says so).
  std::function<void(const desktop::App&)> cancel_current_operation;
  // Monotonic clock for the debounce.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Called on the coordinator thread after each message with the stage it
  // left behind; tests wait on it.
  std::function<void(const CoordinatorStage&)> on_handled;
};

class Coordinator final : public TranscriptionCoordinator {
 public:
  // Creates the channel and starts the coordinator thread (detached). The
  // thread keeps only a weak hold on the application, so the application's
  // state may own the coordinator; it ends once every sender is gone.
  static std::shared_ptr<Coordinator> start(const desktop::App& app, CoordinatorDeps deps);

  void send_input(std::string binding_id, std::string shortcut_text, bool is_pressed, bool push_to_talk) override;
  void notify_cancel(bool recording_was_active) override;
  void notify_processing_finished() override;
  void cancel_current_operation(const desktop::App& app) override;

 private:
  Coordinator(core::Sender<CoordinatorCommand> sender, std::function<void(const desktop::App&)> cancel)
      : sender_(std::move(sender)), cancel_(std::move(cancel)) {}
  void send(CoordinatorCommand command);

  core::Sender<CoordinatorCommand> sender_;
  std::function<void(const desktop::App&)> cancel_;
};

// Owned by a dictation's processing task; when it goes away (however the task
// ends) it removes the temporary cancel shortcut, tells the coordinator that
// processing finished and brings the main window back unless the copy
// overlay will do that when it is dismissed.
class ProcessingFinishedGuard {
 public:
  ProcessingFinishedGuard(desktop::App app, bool main_window_was_visible)
      : app_(std::move(app)), main_window_was_visible_(main_window_was_visible) {}
  ~ProcessingFinishedGuard();
  ProcessingFinishedGuard(const ProcessingFinishedGuard&) = delete;
  ProcessingFinishedGuard& operator=(const ProcessingFinishedGuard&) = delete;

 private:
  desktop::App app_;
  bool main_window_was_visible_;
};

}  // namespace vellacor::transcription_coordinator
