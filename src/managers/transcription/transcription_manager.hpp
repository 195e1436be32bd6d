#pragma once
// TranscriptionManager: holds the one loaded speech engine, loads it by
// model id (on the caller's thread or in the background), unloads it on
// request, when idle or right after use, turns sample buffers into text with
// the text rules applied, and keeps the dictation's remote-session slot and
// cancellation counter. One shared instance is held as application state;
// every method may be called from any thread.
//
// Locks, in the only order they may nest: loading flag, engine slot, current
// model id. The remote-session slot, the watcher and the loader thread have
// locks of their own that never nest with these. No lock is held while an
// engine loads or runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/engine.hpp"
#include "managers/transcription/model_state.hpp"
#include "managers/transcription/operation_watch.hpp"
#include "managers/transcription/remote_session.hpp"
#include "settings/app_settings.hpp"

namespace vellacor::transcription {

inline constexpr std::string_view kLogTarget = "vellacor_app_lib::managers::transcription";
inline constexpr std::string_view kNotLoadedError = "Model is not loaded for transcription.";
inline constexpr std::string_view kStoppedError = "The transcription was stopped.";

// How long without a transcription before the idle watcher unloads:
// nothing for never, 0 for immediately (which the watcher leaves to the
// unload right after use), else the setting's period.
std::optional<std::uint64_t> idle_limit_ms(settings::ModelUnloadTimeout timeout);

struct TranscriptionManagerOptions {
  // Between two passes of the idle watcher.
  std::chrono::milliseconds idle_check_period{10000};
  // Wall-clock milliseconds since the Unix epoch; the system clock when empty.
  std::function<std::uint64_t()> now_ms;
  EngineOptions engines;
  // Runs on the transcribing thread inside the run's fault guard, right
  // before the engine runs; tests hold or fault a run with it.
  std::function<void(model::EngineType)> before_engine_run;
};

namespace detail {
struct TranscriptionShared;
}

// Holds the loading flag; releasing it clears the flag and wakes every
// transcription waiting for the load.
class LoadingGuard {
 public:
  LoadingGuard(LoadingGuard&& other) noexcept;
  LoadingGuard& operator=(LoadingGuard&&) = delete;
  LoadingGuard(const LoadingGuard&) = delete;
  ~LoadingGuard();

 private:
  friend class TranscriptionManager;
  friend struct detail::TranscriptionShared;
  explicit LoadingGuard(std::shared_ptr<detail::TranscriptionShared> shared);
  std::shared_ptr<detail::TranscriptionShared> shared_;
};

class TranscriptionManager {
 public:
  // Starts the idle watcher; fails only when its thread cannot be started.
  static std::expected<std::shared_ptr<TranscriptionManager>, std::string> create(
      desktop::App app, std::shared_ptr<model::ModelManager> models, TranscriptionManagerOptions options = {});
  // Shutdown: discards the remote session, stops and joins the idle watcher,
  // waits for a background load to end.
  ~TranscriptionManager();
  TranscriptionManager(const TranscriptionManager&) = delete;
  TranscriptionManager& operator=(const TranscriptionManager&) = delete;

  // ---- loading and unloading --------------------------------------------------

  // Loads synchronously; the previous engine serves until the new one is
  // ready and stays after a failure. Does not touch the loading flag.
  std::expected<void, std::string> load_model(const std::string& model_id);
  // Always completes and always emits "unloaded".
  void unload_model();
  // Unloads when model_unload_timeout is immediately and an engine is in
  // its slot that no other transcription is waiting for.
  void maybe_unload_immediately(std::string_view context);

  bool is_model_loaded() const;
  std::optional<std::string> current_model() const;
  void emit_model_state(const ModelStateEvent& event) const;

  // The loading flag for the model selection: nothing when a load runs.
  std::optional<LoadingGuard> try_start_loading();

  // Waits until no load runs; false when one still runs after `limit`. At
  // exit a load must not run on while the speech library's statics go.
  bool wait_for_load(std::chrono::milliseconds limit) const;
  // Background load of the selected model for the local back end, unless a
  // load runs or an engine is loaded; returns at once.
  void initiate_model_load();
  // The same whatever the back end, when a model is selected.
  void start_model_load_for_meeting();
  // Whether an engine can be there soon without the user: a load runs, or
  // the selected model is completely on disk.
  bool can_load_selected_model() const;

  // ---- transcription ---------------------------------------------------------

  // 16 kHz mono samples to text with the text rules applied. Waits for a
  // running load and for a run that has the engine. With unload_after, the
  // "immediately" policy unloads right after. Once `stop` (may be null) turns
  // true, a run that has not taken the engine yet does not, and a Whisper run
  // gives up; both answer kStoppedError.
  std::expected<std::string, std::string> transcribe(std::vector<float> samples, bool unload_after,
                                                     const std::atomic<bool>* stop = nullptr);

  // ---- idle unload -------------------------------------------------------------

  // One pass of the idle watcher (which runs it every idle_check_period).
  void run_idle_check();
  std::uint64_t last_activity_ms() const;

  // ---- the dictation's remote session ----------------------------------------

  // A fresh Pending buffer; whatever the slot held is released.
  void begin_remote_session();
  // The opened session takes the slot: Pending samples are sent to it first,
  // an older Active session is released; into an emptied slot it goes too.
  void activate_remote_session(std::unique_ptr<RemoteAudioSession> session);
  // Takes the slot's value, leaving it Empty; the session when it was Active.
  std::unique_ptr<RemoteAudioSession> take_remote_session();
  // Empties the slot; an Active session is released, which cancels it.
  void discard_remote_session();
  // One recorded frame: dropped (Empty), buffered (Pending) or sent (Active).
  void forward_frame_to_remote(std::vector<float> frame);

  // ---- cancellation ---------------------------------------------------------

  // The current operation id; a dictation captures it when it stops.
  std::uint64_t operation_id() const;
  // Marks running dictations stale: adds 1 and publishes the new value.
  std::uint64_t advance_operation();
  OperationWatch::Subscription subscribe_operations() const;

 private:
  explicit TranscriptionManager(std::shared_ptr<detail::TranscriptionShared> shared);
  std::shared_ptr<detail::TranscriptionShared> shared_;
};

}  // namespace vellacor::transcription
