/*
 * Ends a dictation and delivers its text. stop_dictation does the quick part on the caller's
 * thread: it gathers a StopTask, updates tray and overlay, and hands the task to the blocking
 * pool. There dictation_stop_task stops the recorder, gets the text, converts and rewrites it as
 * the settings ask, saves it to the history and posts the paste to the main thread. The operation
 * id noted at the stop is compared with the manager's current one between these steps, and a
 * difference drops the result. get_text chooses between the local engine and the remote session
 * and falls back to the local engine when the remote one fails.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio_feedback/feedback.hpp"
#include "clipboard/paste.hpp"
#include "core/runtime.hpp"
#include "dictation/internal.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/text_rules.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "overlay/copy_overlay_state.hpp"
#include "overlay/recording_overlay.hpp"
#include "post_process/post_process.hpp"
#include "remote_stt/offered.hpp"
#include "settings/store.hpp"
#include "transcription_coordinator/coordinator.hpp"
#include "tray/tray.hpp"

namespace vellacor::dictation {

namespace {

using Clock = std::chrono::steady_clock;
using TextResult = std::expected<std::string, std::string>;
using transcription::TranscriptionManager;

// Holds its parts by value or shared pointer and nothing by reference, because the pool job can
// still run after stop_dictation has returned.
struct StopTask {
  desktop::App app;
  std::string binding_id;
  bool post_process = false;
  bool main_window_was_visible = false;
  std::shared_ptr<audio::AudioRecordingManager> audio;
  std::shared_ptr<TranscriptionManager> transcription;
  // May be null when no history manager is registered; the save is then skipped and the paste
  // still happens.
  std::shared_ptr<history::HistoryManager> history;
  // The manager's id at the moment of the stop. Once the manager reports another id, this task's
  // result is no longer wanted.
  std::uint64_t operation_id = 0;
  std::shared_ptr<transcription::OperationWatch::Subscription> operations;
};

// The early returns of dictation_stop_task go through here, so a dictation that yields nothing
// still clears the overlay and the tray. Nothing is pasted or saved on that way out.
void end_quietly(const desktop::App& app) {
  overlay::hide_recording_overlay(app);
  tray::reset_tray_icon_to_idle(app);
}

// The remote final transcript, or the cancel of the dictation, whichever
// comes first. A cancel makes the session close, so the waiting thread ends
// soon after too.
TextResult await_remote_result(const StopTask& task) {
  // Without a session the error is not kRemoteCancelled, so get_text treats it as a failure and
  // uses the local engine.
  std::shared_ptr<transcription::RemoteAudioSession> session = task.transcription->take_remote_session();
  if (!session) return std::unexpected(std::string(kRemoteNotStarted));

  // Shared by the waiter, the cancel callback and the finishing thread. It is held through a
  // shared pointer because after a cancel the waiter returns at once, while the finishing thread
  // may still have its result to store.
  struct Race {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<TextResult> result;
    bool cancelled = false;
  };
  auto race = std::make_shared<Race>();
  // The flag is set and the waiter woken before session->cancel(), so the waiter does not depend
  // on how long the session takes to close.
  auto waker = task.operations->on_change([race, session] {
    {
      std::lock_guard lock(race->mutex);
      race->cancelled = true;
    }
    race->cv.notify_all();
    session->cancel();
  });

  auto models = detail::required<model::ModelManager>(task.app, "ModelManager");
  // Its own thread: the task itself occupies a blocking-pool worker, and
  // waiting there for another queued job could wait for ever.
  std::function<void()> finish = [race, session, models] {
    // Fetched here, not captured from the caller: this thread can outlive the task and needs a
    // snapshot of its own.
    const auto fresh = settings::current_settings();
    // Waits for the session's last answer with no lock held, so a cancel can set its flag
    // meanwhile. The text rules run on a successful transcript; an error passes on unchanged.
    TextResult result = session->finish();
    if (result) result = transcription::apply_post_recognition_text_rules(*models, *fresh, std::move(*result));
    {
      std::lock_guard lock(race->mutex);
      race->result = std::move(result);
    }
    race->cv.notify_all();
  };
  // Without a thread of its own it runs here; a cancel still ends it, as it
  // closes the session.
  if (!detail::run_detached("the remote transcript", finish)) finish();

  std::unique_lock lock(race->mutex);
  // The condition is tested before the first sleep, so a result already stored by the inline
  // finish() returns at once.
  race->cv.wait(lock, [&] { return race->result.has_value() || race->cancelled; });
  // When both a result and a cancel are there, the result wins; dictation_stop_task still drops it
  // if the operation id has changed.
  if (race->result) return std::move(*race->result);
  return std::unexpected(std::string(kRemoteCancelled));
}

// Goes by the backend in effect, which can differ from the stored choice. On the remote route the
// samples serve just the empty check and the fallback, as the session has had its audio already.
TextResult get_text(const StopTask& task, const settings::AppSettings& settings, std::vector<float> samples) {
  if (remote_stt::effective_stt_backend(task.app, settings.stt_backend) == settings::SttBackend::local)
    return task.transcription->transcribe(std::move(samples), true);
  // An empty recording has no transcript to wait for. The empty string counts as a success here,
  // and the caller then ends quietly.
  if (samples.empty()) {
    task.transcription->discard_remote_session();
    return std::string();
  }
  TextResult remote = await_remote_result(task);
  // A cancel must not reach the fallback, or the local engine would transcribe a dictation that
  // nobody wants any more.
  if (remote || remote.error() == kRemoteCancelled) return remote;
  log::warn(kLogTarget, "Remote STT failed for '{}': {}. Falling back to local model.", task.binding_id,
            remote.error());
  task.transcription->start_model_load_for_meeting();
  return task.transcription->transcribe(std::move(samples), true);
}

void dictation_stop_task(StopTask task) {
  // Declared first, so it is destroyed last, whichever return is taken.
  transcription_coordinator::ProcessingFinishedGuard guard(task.app, task.main_window_was_visible);
  const std::string& binding = task.binding_id;
  log::debug(kLogTarget, "Starting async transcription task for binding: {}", binding);
  const auto task_start = Clock::now();

  auto samples = task.audio->stop_recording(binding);
  if (!samples) {
    log::warn(kLogTarget, "No audio samples retrieved from recording for '{}'", binding);
    return end_quietly(task.app);
  }
  log::debug(kLogTarget, "Recording stopped and samples retrieved in {}, sample count: {}",
             detail::since(task_start), samples->size());
  const auto transcription_start = Clock::now();
  // get_text consumes the samples, and the history entry needs the recording afterwards, hence the
  // copy before the move.
  std::vector<float> samples_for_history = *samples;
  // Shared, not copied: the custom words may be a long list.
  const auto settings_now = settings::current_settings();
  // One snapshot serves backend choice, script conversion and prompt lookup, so a settings change
  // midway does not mix two states. settings_now keeps the referenced object alive.
  const settings::AppSettings& settings = *settings_now;

  TextResult result = get_text(task, settings, std::move(*samples));
  const auto stale = [&] { return task.transcription->operation_id() != task.operation_id; };
  // Tested before the error, so that a cancelled dictation is not logged as a pipeline failure.
  if (stale()) {
    log::debug(kLogTarget, "Dropping stale transcription result for cancelled operation: {}", binding);
    return end_quietly(task.app);
  }
  if (!result) {
    log::warn(kLogTarget, "Transcription pipeline error for '{}': {}", binding, result.error());
    return end_quietly(task.app);
  }
  const std::string transcription = std::move(*result);
  log::debug(kLogTarget, "Transcription completed in {}: '{}'", detail::since(transcription_start), transcription);
  if (transcription.empty()) {
    log::warn(kLogTarget, "Transcription returned empty result for '{}'", binding);
    return end_quietly(task.app);
  }

  // transcription stays as recognised for the history, while final_text takes on the changes and
  // is what gets pasted.
  std::string final_text = transcription;
  std::optional<std::string> post_processed;
  std::optional<std::string> post_process_prompt;
  if (auto converted = convert_chinese_script(settings, transcription)) final_text = std::move(*converted);

  if (stale()) {
    log::debug(kLogTarget, "Skipping post-processing for cancelled operation: {}", binding);
    return end_quietly(task.app);
  }
  std::optional<std::string> rewritten;
  if (task.post_process) {
    overlay::show_recording_overlay(task.app, "processing");
    // A cancel while the language model answers aborts the request.
    auto cancel = std::make_shared<network::CancelToken>();
    // Registered inside this block, as the token matters just while the request runs.
    auto waker = task.operations->on_change([cancel] { cancel->cancel(); });
    rewritten = post_process::post_process_transcript(settings, final_text, cancel);
  }
  if (rewritten) {
    post_processed = *rewritten;
    final_text = std::move(*rewritten);
    // The history keeps the wording of the prompt, not its id. An id that matches no prompt leaves
    // the field empty.
    if (const auto& id = settings.post_process_selected_prompt_id) {
      for (const auto& prompt : settings.post_process_prompts)
        if (prompt.id == *id) {
          post_process_prompt = prompt.prompt;
          break;
        }
    }
  } else if (final_text != transcription) {
    // A script conversion alone also counts as processed text, but without a prompt, since no
    // language model changed it.
    post_processed = final_text;
  }

  // The last check of this job: from here on the text is saved and pasted.
  if (stale()) {
    log::debug(kLogTarget, "Skipping paste for cancelled operation: {}", binding);
    return end_quietly(task.app);
  }

  if (task.history)
    (void)history::spawn_save_transcription(task.history, std::move(samples_for_history), transcription,
                                            post_processed, post_process_prompt,
                                            [app = task.app](const history::HistoryError& error) {
                                              if (error.kept_for_later) overlay::show_history_kept_notice(app);
                                            });

  const auto paste_start = Clock::now();
  // Set before the paste is posted, so the flag is in place by the time the main thread handles
  // the request.
  if (task.main_window_was_visible)
    if (auto copy = overlay::lookup_copy_overlay_state(task.app)) copy->restore_main_window.store(true);
  clipboard::PasteRequest request{task.app, final_text, final_text, paste_start};
  // The paste has to run on the main thread; the job posts it and ends without waiting for it.
  task.app.post_to_main([request = std::move(request)]() mutable { clipboard::paste_on_main_thread(std::move(request)); });
}

}  // namespace

void stop_dictation(const desktop::App& app, actions::TranscribeAction& action, std::string_view binding_id,
                    std::string_view) {
  const auto stop_start = Clock::now();
  log::debug(kLogTarget, "TranscribeAction::stop called for binding: {}", binding_id);

  StopTask task{.app = app};
  task.audio = detail::required<audio::AudioRecordingManager>(app, "AudioRecordingManager");
  task.transcription = detail::required<TranscriptionManager>(app, "TranscriptionManager");
  task.history = app.try_state<history::HistoryManager>();
  // Subscribed during the stop itself, not when a pool worker picks the job up, which may be
  // later.
  task.operations =
      std::make_shared<transcription::OperationWatch::Subscription>(task.transcription->subscribe_operations());
  task.operation_id = task.transcription->operation_id();

  tray::reset_tray_icon_to_idle(app);
  overlay::show_recording_overlay(app, "transcribing");
  task.audio->remove_mute();

  const auto settings = settings::current_settings();
  if (settings->audio_feedback) {
    // Played on a thread of its own so that the stop does not wait for the sound. If no path
    // resolves or no thread starts, the dictation goes on without it.
    if (auto path = audio_feedback::resolve_feedback_sound_path(app, settings->sound_theme,
                                                                audio_feedback::FeedbackSoundKind::stop))
      detail::run_detached("the stop sound", [app, path = *path] { audio_feedback::play_feedback_sound(app, path); });
  }

  task.binding_id = std::string(binding_id);
  task.post_process = action.post_process;
  // Copied out of the action now, so the job needs no reference to the action.
  task.main_window_was_visible = action.main_window_was_visible.load();
  detail::run_blocking([task = std::move(task)]() mutable { dictation_stop_task(std::move(task)); });
  log::debug(kLogTarget, "TranscribeAction::stop completed in {}", detail::since(stop_start));
}

}  // namespace vellacor::dictation
