#include "dictation/internal.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "overlay/cancel_shortcut.hpp"
#include "overlay/recording_overlay.hpp"
#include "transcription_coordinator/coordinator.hpp"
#include "tray/tray.hpp"

namespace vellacor::dictation {

void cancel_current_operation(const desktop::App& app) {
  log::info(kLogTarget, "Initiating operation cancellation...");
  overlay::unregister_cancel_shortcut(app);

  auto audio = detail::required<audio::AudioRecordingManager>(app, "AudioRecordingManager");
  const bool recording_was_active = audio->is_recording();
  audio->cancel_recording();
  // A mute applied for this dictation must not outlive it, whatever the
  // microphone mode (closing an on-demand stream alone would cover only one).
  audio->remove_mute();

  tray::reset_tray_icon_to_idle(app);
  overlay::hide_recording_overlay(app);

  // The counter first: a processing task that looks after this sees the cancel.
  auto tm = detail::required<transcription::TranscriptionManager>(app, "TranscriptionManager");
  tm->advance_operation();
  tm->discard_remote_session();
  tm->maybe_unload_immediately("cancellation");

  if (auto coordinator = app.try_state<transcription_coordinator::TranscriptionCoordinator>())
    coordinator->notify_cancel(recording_was_active);
  log::info(kLogTarget, "Operation cancellation request processed");
}

}  // namespace vellacor::dictation
