#pragma once
// One dictation from the key press to the pasted text: the recording start,
// the stop with its processing task, and the cancel that can interrupt
// either. The action map reaches these through `DictationSteps`, which
// `register_dictation_steps` installs as managed state.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/actions.hpp"
#include "desktop/app.hpp"
#include "managers/transcription/remote_session.hpp"
#include "remote_stt/session.hpp"
#include "settings/app_settings.hpp"

namespace vellacor::dictation {

inline constexpr std::string_view kLogTarget = actions::kLogTarget;
inline constexpr std::string_view kRemoteNotStarted = "Remote STT session was not started";
inline constexpr std::string_view kRemoteCancelled = "Remote STT session cancelled";

// Runs on the coordinator thread and returns once the recording has started
// or failed.
void start_dictation(const desktop::App& app, actions::TranscribeAction& action, std::string_view binding_id,
                     std::string_view shortcut_text);
// Shows the user the stop at once and leaves the slow part to a detached
// task, which owns the coordinator's processing-finished guard.
void stop_dictation(const desktop::App& app, actions::TranscribeAction& action, std::string_view binding_id,
                    std::string_view shortcut_text);
// Any thread, any stage.
void cancel_current_operation(const desktop::App& app);

// Installs the steps above (and the audio manager's recording query) for the
// action map.
void register_dictation_steps(desktop::App& app);

// The short-lived threads and tasks a dictation leaves behind (feedback
// sounds, the processing task, a remote wait). An orderly exit waits for
// them, so that none runs on while the process tears its statics down.
// True when all ended within `timeout`.
bool wait_for_background_work(std::chrono::milliseconds timeout);

// Simplified or Traditional script for "zh-Hans" / "zh-Hant"; nothing for
// any other language or when the converter cannot be built.
std::optional<std::string> convert_chinese_script(const settings::AppSettings& settings, std::string_view text);

// The speech settings a remote session reads, from the application settings.
remote_stt::RemoteSttSettings remote_stt_settings(const settings::AppSettings& settings);

// The remote client's session behind the transcription manager's slot.
std::unique_ptr<transcription::RemoteAudioSession> wrap_remote_session(remote_stt::RemoteSttSession session);

// Session options for the dictation's remote sessions; register as managed
// state to change them (tests). Absent, the defaults hold.
struct RemoteSessionOptions {
  remote_stt::SessionOptions options;
};

}  // namespace vellacor::dictation
