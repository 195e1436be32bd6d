/*
 * Keeps one speech engine in a slot and turns audio into text with it. A transcription waits for a
 * running load, takes the engine out of the slot, runs it with no lock held, puts it back and then
 * applies the text rules. Loads and unloads swap the slot's content under the engine lock, raise
 * its generation and wake the waiting runs. The state sits in a shared object that the idle
 * watcher and the loader thread hold as well, and the manager's destructor joins both. The
 * remote-session slot and the operation counter live beside this and do not touch the engine.
 */
#include "managers/transcription/transcription_manager.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "managers/transcription/text_rules.hpp"
#include "remote_stt/offered.hpp"
#include "settings/store.hpp"

namespace vellacor::transcription {

using settings::ModelUnloadTimeout;

// An empty result means no limit at all, while 0 is a real limit, so callers must test for
// presence and not for zero. A value outside the enumerators falls through to the last return and
// counts as never.
std::optional<std::uint64_t> idle_limit_ms(ModelUnloadTimeout timeout) {
  switch (timeout) {
    case ModelUnloadTimeout::never: return std::nullopt;
    case ModelUnloadTimeout::immediately: return 0;
    case ModelUnloadTimeout::sec5: return 5'000;
    case ModelUnloadTimeout::min2: return 120'000;
    case ModelUnloadTimeout::min5: return 300'000;
    case ModelUnloadTimeout::min10: return 600'000;
    case ModelUnloadTimeout::min15: return 900'000;
    case ModelUnloadTimeout::hour1: return 3'600'000;
  }
  return std::nullopt;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot distort the logged
// durations.
long long elapsed_ms(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

std::uint64_t system_now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

namespace detail {

// Owned jointly through shared_ptr by the manager, the watcher, the loader and each LoadingGuard,
// so it outlives whichever of them ends last. It must be created by make_shared or the like,
// because the loader start calls shared_from_this().
struct TranscriptionShared : std::enable_shared_from_this<TranscriptionShared> {
  TranscriptionShared(desktop::App app_, std::shared_ptr<model::ModelManager> models_,
                      TranscriptionManagerOptions options_)
      : app(std::move(app_)), models(std::move(models_)), options(std::move(options_)) {
    // Idle time counts from construction, not from the epoch value 0, which would look like
    // decades of inactivity.
    last_activity_ms.store(now_ms());
  }

  desktop::App app;
  std::shared_ptr<model::ModelManager> models;
  TranscriptionManagerOptions options;

  // The loading flag: set while a background load or a model selection runs.
  std::mutex loading_mutex;
  std::condition_variable loading_cv;
  bool is_loading = false;

  // The engine slot. A running transcription takes the engine out and puts
  // it back; the generation tells it whether a load or an unload replaced
  // the slot's content meanwhile, in which case the newer state stays.
  mutable std::mutex engine_mutex;
  std::condition_variable engine_cv;
  std::optional<LoadedEngine> engine;
  // Runs that hold an engine they took from the slot. It can pass 1: run A has the engine out, a
  // load fills the slot, and run B takes the new one, which makes 2.
  std::size_t engines_out = 0;
  // Runs blocked until an engine comes back; while it is above 0, the unload right after use holds
  // off.
  std::size_t engine_waiters = 0;
  // Raised by a load, an unload and a fault of the current engine, but not by taking an engine or
  // putting it back. A run compares the value it saw when taking with the value on return.
  std::uint64_t engine_generation = 0;

  // Written only under the engine lock, so that it names the slot's engine.
  mutable std::mutex model_id_mutex;
  std::optional<std::string> current_model_id;

  std::atomic<std::uint64_t> last_activity_ms{0};

  std::mutex watcher_mutex;
  std::condition_variable watcher_cv;
  bool shutdown = false;
  std::thread watcher;
  std::optional<std::string> watcher_failure;  // written by the watcher, read after joining it

  std::mutex loader_mutex;
  std::thread loader;

  std::mutex remote_mutex;
  RemoteSessionSlot remote;

  std::atomic<std::uint64_t> operation_counter{1};
  // Starts at the same value as the counter above. The counter is the authority: publishing
  // without a subscriber leaves the watch at its older value.
  OperationWatch operation_watch{1};

  std::uint64_t now_ms() const { return options.now_ms ? options.now_ms() : system_now_ms(); }

  void emit(const ModelStateEvent& event) const {
    app.emit(kModelStateChangedEvent, desktop::Json(model_state_payload(event)));
  }

  // Tells whether an engine is in the slot now, so it answers false while a run has it out.
  bool is_model_loaded() const {
    std::lock_guard lock(engine_mutex);
    return engine.has_value();
  }

  // The caller holds the engine lock; taking the id lock inside it keeps the nesting order and
  // makes slot and id change together for anyone who holds the engine lock.
  void set_current_model(std::optional<std::string> id) {
    std::lock_guard lock(model_id_mutex);
    current_model_id = std::move(id);
  }

  std::expected<void, std::string> load_model(const std::string& id) {
    const auto start = SteadyClock::now();
    log::debug(kLogTarget, "Starting to load model: {}", id);
    emit(ModelStateEvent::loading_started(id));

    auto info = models->get_model_info(id);
    if (!info) return std::unexpected("Model not found: " + id);
    if (!info->is_downloaded) {
      emit(ModelStateEvent::loading_failed(id, info->name, "Model not downloaded"));
      return std::unexpected(std::string("Model not downloaded"));
    }
    auto path = models->get_model_path(id);
    if (!path) return std::unexpected(path.error());

    // Built before the engine lock is taken, so the old engine can go on serving during a slow
    // load, and an error leaves slot, generation and id as they were.
    auto fresh = load_engine(info->engine_type, *path, id, options.engines);
    if (!fresh) {
      emit(ModelStateEvent::loading_failed(id, info->name, fresh.error()));
      return std::unexpected(fresh.error());
    }

    // Declared outside the locked block so that the old engine is destroyed after the lock is
    // released; freeing a model under the lock would hold up other threads.
    std::optional<LoadedEngine> replaced;
    {
      std::lock_guard lock(engine_mutex);
      replaced = std::exchange(engine, std::move(*fresh));
      ++engine_generation;
      set_current_model(id);
      // A model loaded for a dictation must not look idle since the last
      // transcription, or the watcher would take it away at once.
      last_activity_ms.store(now_ms());
    }
    // Runs waiting for an engine that is out can go on with the new one at once.
    engine_cv.notify_all();
    replaced.reset();

    emit(ModelStateEvent::loading_completed(id, info->name));
    log::debug(kLogTarget, "Successfully loaded transcription model: {} (took {}ms)", id, elapsed_ms(start));
    return {};
  }

  // Empties the slot and clears the model id when `allowed` (checked under
  // the engine lock) agrees; the engine is released and "unloaded" emitted
  // after the lock is let go.
  template <typename Allowed>
  bool unload_if(Allowed allowed) {
    const auto start = SteadyClock::now();
    std::optional<LoadedEngine> released;
    {
      std::lock_guard lock(engine_mutex);
      // A refusal leaves everything as it was and sends no event. The callable runs under the
      // engine lock, so it may read the slot's fields but must not lock that mutex again.
      if (!allowed()) return false;
      log::debug(kLogTarget, "Starting to unload model");
      released = std::exchange(engine, std::nullopt);
      // Raised even when the slot is already empty because a run has the engine. That run then
      // finds a different generation on return and releases its engine, so the unload holds.
      ++engine_generation;
      set_current_model(std::nullopt);
    }
    engine_cv.notify_all();
    released.reset();
    emit(ModelStateEvent::unloaded());
    log::debug(kLogTarget, "Model unloaded manually (took {}ms)", elapsed_ms(start));
    return true;
  }

  void unload_model() {
    unload_if([] { return true; });
  }

  void maybe_unload_immediately(std::string_view context) {
    if (settings::current_settings()->model_unload_timeout != ModelUnloadTimeout::immediately) return;
    // The decision is made inside the lock, so no run can start waiting between the check and the
    // emptying of the slot.
    unload_if([&] {
      // A transcription queued for the engine would find it gone and lose
      // its audio; the last run's own after-use check unloads instead.
      if (!engine || engine_waiters > 0) return false;
      log::info(kLogTarget, "Immediately unloading model after {}", context);
      return true;
    });
  }

  void run_idle_check() {
    const auto timeout = settings::current_settings()->model_unload_timeout;
    // "immediately" is the unload right after use; a model loaded for a
    // dictation that is still recording must stay.
    if (timeout == ModelUnloadTimeout::immediately) return;
    const auto limit = idle_limit_ms(timeout);
    if (!limit) return;
    // The wall clock can be set back, and unsigned subtraction would then wrap to a huge idle
    // time; such a case counts as 0.
    auto idle_for = [&] {
      const std::uint64_t now = now_ms();
      const std::uint64_t last = last_activity_ms.load();
      return now > last ? now - last : 0;
    };
    // A first look that spares the unload path on most passes. The limit must be exceeded, not
    // just reached: with min2 and a last activity at 1'000, a pass at 121'000 keeps the engine and
    // one at 121'001 goes on.
    if (idle_for() <= *limit || !is_model_loaded()) return;

    const auto start = SteadyClock::now();
    const bool unloaded = unload_if([&] {
      // Looked at again under the lock: a transcription may have started.
      if (!engine || idle_for() <= *limit) return false;
      log::debug(kLogTarget, "Starting to unload model due to inactivity");
      return true;
    });
    if (!unloaded) return;
    emit(ModelStateEvent::unloaded());
    log::debug(kLogTarget, "Model unloaded due to inactivity (took {}ms)", elapsed_ms(start));
  }

  void watcher_loop() {
    std::unique_lock lock(watcher_mutex);
    while (!shutdown) {
      // Sleeps for one period, or less when shutdown is signalled. The predicate is also tested
      // before sleeping, so a shutdown set during the idle check is not missed.
      watcher_cv.wait_for(lock, options.idle_check_period, [&] { return shutdown; });
      if (shutdown) break;
      // The check may free a whole engine; without the lock held, the destructor can set the
      // shutdown flag meanwhile.
      lock.unlock();
      try {
        run_idle_check();
      } catch (const std::exception& e) {
        // An exception ends the watcher for good, and the text is kept for the destructor to log.
        // Letting it leave the thread function would terminate the process.
        watcher_failure = e.what();
        return;
      } catch (...) {
        watcher_failure = "unknown panic";
        return;
      }
      lock.lock();
    }
    log::debug(kLogTarget, "Idle watcher thread shutting down gracefully");
  }

  // Starts the one background load; the caller holds the loading lock with
  // the flag clear.
  template <typename Body>
  void start_loader_locked(Body body);

  std::expected<std::string, std::string> transcribe(std::vector<float> samples, bool unload_after,
                                                     const std::atomic<bool>* stop);

  // Ends a run whose engine threw. The engine is not put back, since its state after an exception
  // is unknown, and the run's count is given up so that waiting runs do not wait for it.
  std::expected<std::string, std::string> engine_faulted(std::optional<LoadedEngine> faulted, std::uint64_t generation,
                                                         const std::string& message) {
    log::error(kLogTarget, "Transcription engine panicked: {}. Model has been unloaded.", message);
    bool was_current = false;
    {
      std::lock_guard lock(engine_mutex);
      --engines_out;
      // Only when no load or unload replaced the slot meanwhile does the
      // faulted engine's model count as the loaded one.
      was_current = generation == engine_generation;
      if (was_current) {
        ++engine_generation;
        set_current_model(std::nullopt);
      }
    }
    // Waiters see an empty slot and, if no other engine is out, a count of 0; they then end with
    // kNotLoadedError instead of blocking for ever.
    engine_cv.notify_all();
    faulted.reset();
    if (was_current) emit(ModelStateEvent::unloaded("Engine panicked: " + message));
    return std::unexpected("Transcription engine panicked: " + message +
                           ". The model has been unloaded and will reload on next attempt.");
  }
};

template <typename Body>
void TranscriptionShared::start_loader_locked(Body body) {
  // Set before the thread exists, so that the next caller to get the loading lock already sees a
  // load running.
  is_loading = true;
  std::lock_guard loader_lock(loader_mutex);
  // The previous load has cleared the flag and is only returning.
  if (loader.joinable()) loader.join();
  try {
    // The captured shared_ptr keeps the state alive for the thread. The guard is built first and
    // so destroyed last, which clears the flag after success, failure or a caught exception alike.
    loader = std::thread([self = shared_from_this(), body = std::move(body)] {
      LoadingGuard guard(self);
      try {
        body(*self);
      } catch (const std::exception& e) {
        log::error(kLogTarget, "Failed to load model: {}", e.what());
      }
    });
  } catch (const std::system_error& e) {
    // No thread means no guard, so the flag is cleared by hand. Nobody needs waking: the caller
    // has held the loading lock throughout, so no waiter saw the flag set.
    is_loading = false;
    log::error(kLogTarget, "Failed to start the model load thread: {}", e.what());
  }
}

std::expected<std::string, std::string> TranscriptionShared::transcribe(std::vector<float> samples, bool unload_after,
                                                                       const std::atomic<bool>* stop) {
  auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_acquire); };
  // Stamped before anything else, so the watcher treats the model as in use from here, even for
  // empty audio.
  last_activity_ms.store(now_ms());
  const auto start = SteadyClock::now();
  log::debug(kLogTarget, "Audio vector length: {}", samples.size());
  if (samples.empty()) {
    log::debug(kLogTarget, "Empty audio vector");
    maybe_unload_immediately("empty audio");
    return std::string();
  }

  {
    std::unique_lock lock(loading_mutex);
    // Without this wait, a dictation that ends during its own background load would find the slot
    // empty and fail.
    loading_cv.wait(lock, [&] { return !is_loading; });
  }

  std::optional<LoadedEngine> taken;
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(engine_mutex);
    if (!engine && engines_out > 0) {
      // Another run has the engine: wait for it rather than lose this audio.
      log::debug(kLogTarget, "Waiting for the engine: another transcription is using it");
      ++engine_waiters;
      // The second condition covers a run that faulted or whose engine was released after an
      // unload: nothing will come back then, and the checks below give the answer.
      engine_cv.wait(lock, [&] { return engine.has_value() || engines_out == 0; });
      --engine_waiters;
    }
    // Looked at after both waits, as the stop may have come during them. The engine is still in
    // its slot, so there is nothing to put back.
    if (stopped()) return std::unexpected(std::string(kStoppedError));
    if (!engine) return std::unexpected(std::string(kNotLoadedError));
    // Moving the engine out gives this run sole use of it without holding the lock while it runs.
    taken = std::exchange(engine, std::nullopt);
    ++engines_out;
    generation = engine_generation;
  }

  // Shared, not copied: the custom words may be a long list.
  const auto settings_now = settings::current_settings();
  // The reference is valid only as long as settings_now lives. Engine run and text rules read the
  // same snapshot, so a setting changed in between cannot mix into one result.
  const settings::AppSettings& s = *settings_now;
  const model::EngineType type = engine_type_of(*taken);
  std::expected<speech_engines::TranscriptionResult, std::string> result;
  try {
    if (options.before_engine_run) options.before_engine_run(type);
    // An error returned here is an ordinary failure and the engine goes back to its slot; only an
    // exception makes it count as faulted.
    result = run_engine(*taken, samples, s, stop);
  } catch (const std::exception& e) {
    return engine_faulted(std::move(taken), generation, e.what());
  } catch (...) {
    return engine_faulted(std::move(taken), generation, "unknown panic");
  }

  {
    std::lock_guard lock(engine_mutex);
    --engines_out;
    // An empty slot alone is not proof enough. Run A takes the engine at generation 4, a load
    // raises it to 5 and run B takes the new engine: the slot is empty when A returns, yet putting
    // A's old engine back would undo the load.
    if (generation == engine_generation && !engine) {
      engine = std::exchange(taken, std::nullopt);
    } else {
      log::debug(kLogTarget, "The model changed during the transcription; the engine that ran is released");
    }
  }
  engine_cv.notify_all();
  // Frees an engine that was not put back, outside the lock; after a normal return there is
  // nothing left in it.
  taken.reset();

  // Checked once the engine is back, so stopping costs no reload. A text that was finished before
  // the stop was noticed is dropped.
  if (stopped()) return std::unexpected(std::string(kStoppedError));
  if (!result) return std::unexpected(std::move(result.error()));

  const auto rules_start = SteadyClock::now();
  // The engine is already back, so the next run need not wait for the text rules.
  std::string text = apply_post_recognition_text_rules(*models, s, std::move(result->text));
  log::debug(kLogTarget, "Text rules applied in {}us",
             std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - rules_start).count());
  log::info(kLogTarget, "Transcription completed in {}ms{}", elapsed_ms(start),
            s.translate_to_english ? " (translated)" : "");
  if (text.empty()) {
    log::info(kLogTarget, "Transcription result is empty");
  } else {
    log::info(kLogTarget, "Transcription result: {}", text);
  }
  // Comes after the engine's return, since the unload looks for an engine in the slot and does
  // nothing when it is out.
  if (unload_after) maybe_unload_immediately("transcription");
  return text;
}

}  // namespace detail

// ---- LoadingGuard -------------------------------------------------------------

LoadingGuard::LoadingGuard(std::shared_ptr<detail::TranscriptionShared> shared) : shared_(std::move(shared)) {}

// Leaves the source empty, so that the flag is cleared once, by the last holder.
LoadingGuard::LoadingGuard(LoadingGuard&& other) noexcept : shared_(std::move(other.shared_)) {}

LoadingGuard::~LoadingGuard() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->loading_mutex);
    // Changed under the lock, so a waiter cannot test the flag, miss the notification and then
    // sleep on.
    shared_->is_loading = false;
  }
  shared_->loading_cv.notify_all();
}

// ---- TranscriptionManager ---------------------------------------------------------

TranscriptionManager::TranscriptionManager(std::shared_ptr<detail::TranscriptionShared> shared)
    : shared_(std::move(shared)) {}

std::expected<std::shared_ptr<TranscriptionManager>, std::string> TranscriptionManager::create(
    desktop::App app, std::shared_ptr<model::ModelManager> models, TranscriptionManagerOptions options) {
  auto shared = std::make_shared<detail::TranscriptionShared>(std::move(app), std::move(models), std::move(options));
  try {
    shared->watcher = std::thread([shared] { shared->watcher_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The constructor is private, which rules out make_shared here.
  return std::shared_ptr<TranscriptionManager>(new TranscriptionManager(std::move(shared)));
}

TranscriptionManager::~TranscriptionManager() {
  log::debug(kLogTarget, "Shutting down TranscriptionManager");
  discard_remote_session();
  {
    std::lock_guard lock(shared_->watcher_mutex);
    // Set under the watcher's lock; otherwise it could fall between the watcher's test and its
    // sleep and go unnoticed for a whole period.
    shared_->shutdown = true;
  }
  shared_->watcher_cv.notify_all();
  if (shared_->watcher.joinable()) {
    shared_->watcher.join();
    // Read without the lock, which is sound because the join has ended the only thread that writes
    // it.
    if (shared_->watcher_failure) {
      log::warn(kLogTarget, "Failed to join idle watcher thread: {}", *shared_->watcher_failure);
    } else {
      log::debug(kLogTarget, "Idle watcher thread joined successfully");
    }
  }
  std::lock_guard lock(shared_->loader_mutex);
  if (shared_->loader.joinable()) shared_->loader.join();
}

std::expected<void, std::string> TranscriptionManager::load_model(const std::string& model_id) {
  return shared_->load_model(model_id);
}

void TranscriptionManager::unload_model() { shared_->unload_model(); }

void TranscriptionManager::maybe_unload_immediately(std::string_view context) {
  shared_->maybe_unload_immediately(context);
}

bool TranscriptionManager::is_model_loaded() const { return shared_->is_model_loaded(); }

// Still names the model while a run has its engine out, because taking the engine does not clear
// the id.
std::optional<std::string> TranscriptionManager::current_model() const {
  std::lock_guard lock(shared_->model_id_mutex);
  return shared_->current_model_id;
}

void TranscriptionManager::emit_model_state(const ModelStateEvent& event) const { shared_->emit(event); }

// Test and set happen under one lock, so two callers cannot both get a guard. The flag stays set
// until the guard, or the one it was moved into, is destroyed.
std::optional<LoadingGuard> TranscriptionManager::try_start_loading() {
  std::lock_guard lock(shared_->loading_mutex);
  if (shared_->is_loading) return std::nullopt;
  shared_->is_loading = true;
  return LoadingGuard(shared_);
}

bool TranscriptionManager::wait_for_load(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->loading_mutex);
  return shared_->loading_cv.wait_for(lock, limit, [&] { return !shared_->is_loading; });
}

void TranscriptionManager::initiate_model_load() {
  if (remote_stt::effective_stt_backend(shared_->app, settings::current_settings()->stt_backend) !=
      settings::SttBackend::local)
    return;
  {
    // A run follows: a thread count of the engine's own choice looks at the
    // moments before it.
    std::lock_guard lock(shared_->engine_mutex);
    if (shared_->options.engines.whisper.threads == 0 && shared_->engine &&
        std::holds_alternative<speech_engines::WhisperEngine>(*shared_->engine))
      speech_engines::expect_whisper_run();
  }
  // Kept until the loader is started, so that the checks and the setting of the flag are one step.
  // The engine lock is taken inside it, in the permitted order.
  std::lock_guard lock(shared_->loading_mutex);
  if (shared_->is_loading || shared_->is_model_loaded()) return;
  // The model id is read on the loader thread, so a selection changed before that moment is the
  // one that loads. The meeting variant below fixes the id up front instead.
  shared_->start_loader_locked([](detail::TranscriptionShared& self) {
    const std::string id = settings::current_settings()->selected_model;
    if (auto loaded = self.load_model(id); !loaded) log::error(kLogTarget, "Failed to load model: {}", loaded.error());
  });
}

void TranscriptionManager::start_model_load_for_meeting() {
  std::string id = settings::current_settings()->selected_model;
  if (id.empty()) return;
  std::lock_guard lock(shared_->loading_mutex);
  if (shared_->is_loading || shared_->is_model_loaded()) return;
  shared_->start_loader_locked([id = std::move(id)](detail::TranscriptionShared& self) {
    if (auto loaded = self.load_model(id); !loaded) {
      log::error(kLogTarget, "Failed to load model for meeting: {}", loaded.error());
    }
  });
}

bool TranscriptionManager::can_load_selected_model() const {
  {
    std::lock_guard lock(shared_->loading_mutex);
    // A running load is enough for yes, whatever model it loads; the lock is released before the
    // catalogue is asked.
    if (shared_->is_loading) return true;
  }
  const std::string id = settings::get_settings().selected_model;
  return !id.empty() && shared_->models->get_model_path(id).has_value();
}

std::expected<std::string, std::string> TranscriptionManager::transcribe(std::vector<float> samples,
                                                                         bool unload_after,
                                                                         const std::atomic<bool>* stop) {
  return shared_->transcribe(std::move(samples), unload_after, stop);
}

void TranscriptionManager::run_idle_check() { shared_->run_idle_check(); }

std::uint64_t TranscriptionManager::last_activity_ms() const { return shared_->last_activity_ms.load(); }

// ---- remote session slot ---------------------------------------------------------

void TranscriptionManager::begin_remote_session() {
  RemoteSessionSlot previous;
  {
    std::lock_guard lock(shared_->remote_mutex);
    previous = std::exchange(shared_->remote, remote_slot::Pending{});
  }
}

void TranscriptionManager::activate_remote_session(std::unique_ptr<RemoteAudioSession> session) {
  if (!session) {
    discard_remote_session();
    return;
  }
  // Declared before the lock and therefore destroyed after it: an older session, whose release
  // cancels it, goes without holding up the recording thread.
  RemoteSessionSlot previous;
  std::lock_guard lock(shared_->remote_mutex);
  // Taken before the pointer moves into the slot; the session object itself stays where it is, so
  // the reference holds.
  RemoteAudioSession& active = *session;
  previous = std::exchange(shared_->remote, remote_slot::Active{std::move(session)});
  // Sent before the lock goes, so that they reach the service before any
  // later frame.
  if (auto* pending = std::get_if<remote_slot::Pending>(&previous); pending && !pending->samples.empty()) {
    active.send_audio(std::move(pending->samples));
  }
}

std::unique_ptr<RemoteAudioSession> TranscriptionManager::take_remote_session() {
  RemoteSessionSlot previous;
  {
    std::lock_guard lock(shared_->remote_mutex);
    previous = std::exchange(shared_->remote, remote_slot::Empty{});
  }
  // Empty and Pending both end in a null result, and samples still buffered in Pending are
  // dropped.
  if (auto* active = std::get_if<remote_slot::Active>(&previous)) return std::move(active->session);
  return nullptr;
}

void TranscriptionManager::discard_remote_session() {
  // Outlives the locked block, so the session's destructor runs without the remote lock.
  RemoteSessionSlot previous;
  {
    std::lock_guard lock(shared_->remote_mutex);
    previous = std::exchange(shared_->remote, remote_slot::Empty{});
  }
}

// The lock covers the sending as well, which keeps the frames in order and stops the session from
// being taken away halfway; send_audio does not block, so the hold is short.
void TranscriptionManager::forward_frame_to_remote(std::vector<float> frame) {
  std::lock_guard lock(shared_->remote_mutex);
  if (auto* pending = std::get_if<remote_slot::Pending>(&shared_->remote)) {
    pending->samples.insert(pending->samples.end(), frame.begin(), frame.end());
  } else if (auto* active = std::get_if<remote_slot::Active>(&shared_->remote)) {
    active->session->send_audio(std::move(frame));
  }
}

// ---- cancellation -----------------------------------------------------------------

std::uint64_t TranscriptionManager::operation_id() const { return shared_->operation_counter.load(); }

std::uint64_t TranscriptionManager::advance_operation() {
  // fetch_add returns the old value, hence the + 1: from 1 the counter goes to 2, and 2 is
  // published and returned. The counter moves first, so a subscriber that is woken reads an id at
  // least that new.
  const std::uint64_t value = shared_->operation_counter.fetch_add(1) + 1;
  shared_->operation_watch.publish(value);
  return value;
}

OperationWatch::Subscription TranscriptionManager::subscribe_operations() const {
  return shared_->operation_watch.subscribe();
}

}  // namespace vellacor::transcription
