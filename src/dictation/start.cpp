#include <future>
#include <thread>

#include "audio_feedback/feedback.hpp"
#include "chat_overlay/state.hpp"
#include "dictation/internal.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "overlay/cancel_shortcut.hpp"
#include "overlay/recording_overlay.hpp"
#include "remote_stt/offered.hpp"
#include "remote_stt/session.hpp"
#include "settings/store.hpp"
#include "tray/tray.hpp"
#include "utils/network/auth_token.hpp"

namespace vellacor::dictation {

namespace {

using Clock = std::chrono::steady_clock;

remote_stt::SessionOptions session_options(const desktop::App& app) {
  if (auto o = app.try_state<RemoteSessionOptions>()) return o->options;
  return {};
}

std::expected<remote_stt::RemoteSttSession, std::string> open_remote_session(const desktop::App& app,
                                                                             const settings::AppSettings& settings) {
  remote_stt::TokenSource token = [app]() -> std::optional<std::string> {
    if (auto state = network::lookup_auth_token_state(app)) return state->token();
    return std::nullopt;
  };
  return remote_stt::start_remote_stt_session(app, std::move(token), remote_stt_settings(settings),
                                              session_options(app));
}

bool main_window_visible(const desktop::App& app) {
  auto window = app.get_window("main");
  if (!window) return false;
  auto visible = window->is_visible();
  return visible && *visible;
}

}  // namespace

void start_dictation(const desktop::App& app, actions::TranscribeAction& action, std::string_view binding_id,
                     std::string_view) {
  const auto started_at = Clock::now();
  log::debug(kLogTarget, "TranscribeAction::start called for binding: {}", binding_id);
  auto tm = detail::required<transcription::TranscriptionManager>(app, "TranscriptionManager");
  auto audio = detail::required<audio::AudioRecordingManager>(app, "AudioRecordingManager");
  // Shared, not copied: nothing on the way from the key to the microphone
  // may grow with the user's lists.
  const auto settings = settings::current_settings();

  const bool remote = remote_stt::effective_stt_backend(app, settings->stt_backend) == settings::SttBackend::remote_ws;
  // Frames the microphone keeps go to this pending session from the start.
  if (remote) tm->begin_remote_session();

  // The window steps each wait for the main thread: they run there in one
  // go while this thread opens the microphone, and the start goes on once
  // both are done, in the order the user sees them.
  std::promise<void> windows_done;
  auto windows = windows_done.get_future();
  auto window_steps = [&] {
    try {
      const bool was_visible = main_window_visible(app);
      action.main_window_was_visible.store(was_visible);
      if (was_visible) chat_overlay::hide_main_window_to_accessory(app);
      tray::reset_tray_icon_to_idle(app);
      overlay::show_recording_overlay(app, "recording");
      windows_done.set_value();
    } catch (...) {
      windows_done.set_exception(std::current_exception());
    }
  };
  if (app.is_main_thread())
    window_steps();
  else
    app.post_to_main(window_steps);

  log::debug(kLogTarget, "Microphone mode - always_on: {}", settings->always_on_microphone);
  const std::string binding(binding_id);
  std::expected<audio::RecordingId, std::string> recording;
  if (settings->always_on_microphone) {
    log::debug(kLogTarget, "Always-on mode: Playing audio feedback immediately");
    // The sound starts with the recording; the mute waits for both, and only
    // a recording that still runs gets muted.
    std::promise<std::optional<audio::RecordingId>> id_promise;
    bool mute_now = false;
    auto id = id_promise.get_future().share();
    // Without its thread the recording goes on without the sound; the mute
    // then follows the recording at once.
    if (!detail::run_detached("the start sound", [app, audio, id] {
          audio_feedback::play_start_feedback_if_enabled(app);
          if (auto recording_id = id.get()) audio->apply_mute(*recording_id);
        }))
      mute_now = true;
    recording = audio->try_start_recording(binding);
    id_promise.set_value(recording ? std::optional(*recording) : std::nullopt);
    if (!recording) log::debug(kLogTarget, "Recording failed: {}", recording.error());
    if (mute_now && recording) audio->apply_mute(*recording);
  } else {
    log::debug(kLogTarget, "On-demand mode: Starting recording first, then audio feedback");
    recording = audio->try_start_recording(binding);
    if (recording) {
      // From the key reaching the action to the running microphone.
      log::debug(kLogTarget, "Recording started in {}", detail::since(started_at));
      if (!detail::run_detached("the start sound", [app, audio, id = *recording] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            log::debug(kLogTarget, "Handling delayed audio feedback/mute sequence");
            audio::feedback_then_mute_thread(app, audio, id);
          }))
        audio->apply_mute(*recording);
    } else {
      log::warn(kLogTarget, "Failed to start recording for '{}': {}", binding_id, recording.error());
    }
  }
  // The model loads while the user speaks; a few milliseconds later than
  // the key is nothing to it, but everything to the microphone.
  if (!remote) tm->initiate_model_load();
  windows.get();

  if (recording) {
    if (remote) {
      const auto fresh = settings::current_settings();
      if (remote_stt::effective_stt_backend(app, fresh->stt_backend) == settings::SttBackend::remote_ws) {
        if (auto session = open_remote_session(app, *fresh)) {
          tm->activate_remote_session(wrap_remote_session(std::move(*session)));
        } else {
          log::warn(kLogTarget, "Failed to start remote STT session for '{}': {}. Falling back to local model.",
                    binding_id, session.error());
          tm->start_model_load_for_meeting();
        }
      }
    }
    overlay::register_cancel_shortcut(app);
  } else {
    overlay::hide_recording_overlay(app);
    tray::reset_tray_icon_to_idle(app);
    app.emit("recording-error", desktop::Json(recording.error()));
  }
  log::debug(kLogTarget, "TranscribeAction::start completed in {}", detail::since(started_at));
}

}  // namespace vellacor::dictation
