/*
 * Supports dictation with Chinese script conversion, a count of background work, a wrapper for
 * remote sessions and the registration of the dictation entry points. run_detached and
 * run_blocking both pass their work through counted(), which raises a shared count before the
 * hand-over and lowers it once the work has ended. wait_for_background_work sleeps until that
 * count is zero or its time is up. register_dictation_steps puts the entry points into the
 * application's state, where callers find them without linking to them directly.
 */
#include <opencc/opencc.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <fmt/format.h>

#include "chat_overlay/state.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/thread.hpp"
#include "dictation/dictation.hpp"
#include "dictation/internal.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "remote_stt/config.hpp"
#include "utils/network/auth_token.hpp"

namespace vellacor::dictation {

// The selected language names the script wanted in the output: zh-Hans converts Traditional to
// Simplified, zh-Hant the other way. An empty optional means that the caller keeps its own text,
// be it for another language or after a failure.
std::optional<std::string> convert_chinese_script(const settings::AppSettings& settings, std::string_view text) {
  const std::string& language = settings.selected_language;
  const char* config = nullptr;
  if (language == "zh-Hans")
    config = "tw2sp.json";
  else if (language == "zh-Hant")
    config = "s2twp.json";
  if (!config) {
    log::debug(kLogTarget, "selected_language is not Simplified or Traditional Chinese; skipping translation");
    return std::nullopt;
  }
  log::debug(kLogTarget, "Starting Chinese translation using OpenCC for language: {}", language);
  opencc_t converter = opencc_open(config);
  // opencc_open reports failure as -1 cast to the handle type, so a test for null would miss it.
  if (converter == reinterpret_cast<opencc_t>(-1)) {
    log::error(kLogTarget, "Failed to initialize OpenCC converter: {}. Falling back to original transcription.",
               opencc_error());
    return std::nullopt;
  }
  // The length is passed along because a string_view need not end in a null byte. OpenCC allocates
  // the result, which has to go back through opencc_convert_utf8_free.
  char* converted = opencc_convert_utf8(converter, text.data(), text.size());
  if (!converted) {
    log::error(kLogTarget, "Failed to initialize OpenCC converter: {}. Falling back to original transcription.",
               opencc_error());
    opencc_close(converter);
    return std::nullopt;
  }
  std::string out(converted);
  opencc_convert_utf8_free(converted);
  opencc_close(converter);
  log::debug(kLogTarget, "OpenCC translation completed. Input length: {}, Output length: {}", text.size(),
             out.size());
  return out;
}

namespace {

// Never destroyed: a counted thread may still be ending while the process
// exits after a failed wait.
struct BackgroundWork {
  std::mutex mutex;
  std::condition_variable idle;
  // Work handed over and not yet ended, whether queued or running; guarded by mutex.
  std::size_t running = 0;
};

BackgroundWork& background() {
  static auto* work = new BackgroundWork();
  return *work;
}

// Counts at wrapping time, not when the work starts, so a wait that begins while a job is still
// queued includes it. The returned function must run exactly once; if it never runs, the caller
// has to lower the count itself.
std::function<void()> counted(std::function<void()> work) {
  auto& b = background();
  {
    std::lock_guard lock(b.mutex);
    ++b.running;
  }
  return [work = std::move(work)]() mutable {
    work();
    work = nullptr;  // what it captured goes before the count says so
    auto& state = background();
    {
      std::lock_guard lock(state.mutex);
      --state.running;
    }
    state.idle.notify_all();
  };
}

}  // namespace

namespace detail {

// On false the work has not run, and the caller decides what to do: await_remote_result then calls
// its own copy inline, while the stop sound is simply skipped.
bool run_detached(std::string_view purpose, std::function<void()> work) {
  if (core::start_detached(purpose, counted(std::move(work)))) return true;
  // Never started: it will not count itself out.
  auto& state = background();
  {
    std::lock_guard lock(state.mutex);
    --state.running;
  }
  state.idle.notify_all();
  return false;
}

void run_blocking(std::function<void()> work) { core::Runtime::global().spawn_dictation(counted(std::move(work))); }

}  // namespace detail

// True once nothing is counted, at once if that holds already; false if work is still counted when
// the timeout ends.
bool wait_for_background_work(std::chrono::milliseconds timeout) {
  auto& b = background();
  std::unique_lock lock(b.mutex);
  return b.idle.wait_for(lock, timeout, [&] { return b.running == 0; });
}

// The values are passed by position, so their order must follow the fields of RemoteSttSettings.
remote_stt::RemoteSttSettings remote_stt_settings(const settings::AppSettings& settings) {
  return {settings.selected_language, settings.stt_ws_post_process_enabled, settings.stt_ws_post_process_prompt,
          settings.custom_words};
}

namespace {

// Owns the session and lets the transcription side use it through the RemoteAudioSession
// interface.
class RemoteSessionAdapter final : public transcription::RemoteAudioSession {
 public:
  explicit RemoteSessionAdapter(remote_stt::RemoteSttSession session) : session_(std::move(session)) {}
  void send_audio(std::vector<float> samples) override { session_.send_audio(std::move(samples)); }
  std::expected<std::string, std::string> finish() override { return session_.finish(); }
  // Can be called while another thread waits in finish(); a cancelled dictation ends its wait that
  // way.
  void cancel() override { session_.cancel(); }

 private:
  remote_stt::RemoteSttSession session_;
};

}  // namespace

std::unique_ptr<transcription::RemoteAudioSession> wrap_remote_session(remote_stt::RemoteSttSession session) {
  return std::make_unique<RemoteSessionAdapter>(std::move(session));
}

void register_dictation_steps(desktop::App& app) {
  auto steps = std::make_shared<actions::DictationSteps>();
  steps->start_dictation = start_dictation;
  steps->stop_dictation = stop_dictation;
  steps->cancel_current_operation = cancel_current_operation;
  // Without a registered audio manager the answer is false, not an error.
  steps->is_recording = [](const desktop::App& a) {
    auto audio = a.try_state<audio::AudioRecordingManager>();
    return audio && audio->is_recording();
  };
  steps->toggle_chat_overlay_window = [](desktop::App a) { chat_overlay::toggle_chat_overlay_window(a); };
  if (!app.manage(steps)) log::warn(kLogTarget, "Dictation steps were registered already");
}

}  // namespace vellacor::dictation
