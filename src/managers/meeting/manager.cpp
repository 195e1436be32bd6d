/*
 * Runs the two audio sources of a meeting, microphone and system audio, and stores what they yield
 * under one shared history session. A start brings up the capture, connects its sample channel to
 * a local pipeline or a realtime stream, and then commits the handle to its slot, opening a
 * session if none is open. A stop takes the handle out, waits for its threads without holding the
 * lock, and ends the session once no source is active or draining. One lock per source serialises
 * its starts, while state_ guards the slots, the draining count and the opening and idle ending of
 * the session.
 */
#include "managers/meeting/manager.hpp"

#include <exception>
#include <future>

#include "core/log.hpp"
#include "desktop/paths.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/meeting/mic_capture.hpp"
#include "managers/meeting/realtime_stream.hpp"
#include "managers/meeting/system_audio_source.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "remote_stt/offered.hpp"
#include "settings/settings.hpp"

namespace vellacor::managers::meeting {

namespace {

constexpr std::string_view kVadModelResource = "resources/models/silero_vad_v4.onnx";

// The g format drops trailing zeros: 5000 ms gives "5" and 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{:g}", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

// ---- SourceThread -------------------------------------------------------------

SourceThread::~SourceThread() {
  // A handle is always joined or detached on purpose; never terminate here.
  if (thread_.joinable()) thread_.detach();
}

// The failure is read only after the thread has ended, so its report is complete. Without a
// thread, or on a second call, there is nothing to wait for and no failure is reported.
std::optional<std::string> SourceThread::join() {
  if (!thread_.joinable()) return std::nullopt;
  thread_.join();
  return *failure_;
}

// Afterwards join returns at once without a failure, so whatever happens in the thread goes
// unreported.
void SourceThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

// Waits in the direction the audio flows: the input thread ends first, then the pipeline that
// reads its samples, then the worker that takes the segments. Waiting for a later stage first
// could block, because its supply would still be open. A partly filled handle is fine, since
// joining an empty thread returns at once.
void join_source(MeetingManagerImpl::SourceHandle& handle, std::string_view label) {
  // Dropping the sender closes the stop channel, which is the signal to the input thread; it has
  // to come before the first join.
  handle.stop = {};
  if (auto failed = handle.input.join()) log::warn(kLogTarget, "{} IO thread join error: {}", label, *failed);
  if (auto failed = handle.pipeline.join()) log::warn(kLogTarget, "{} pipeline thread join error: {}", label, *failed);
  if (handle.worker) {
    if (auto failed = handle.worker->join())
      log::warn(kLogTarget, "{} Transcription worker join error: {}", label, *failed);
  }
  // The handle's hold on the session goes only after the threads have finished. The wait that
  // follows is bounded, and running over it is logged without failing the stop. A local source has
  // no valid future, and waiting on an invalid one is undefined, hence the check first.
  handle.realtime_session.reset();
  if (handle.realtime_ended.valid() &&
      handle.realtime_ended.wait_for(handle.realtime_end_limit) != std::future_status::ready)
    log::warn(kLogTarget, "{} realtime session did not end within {} s", label, seconds_text(handle.realtime_end_limit));
}

// ---- construction -------------------------------------------------------------

MeetingManagerImpl::MeetingManagerImpl(desktop::App app, MeetingManagerOptions options)
    : app_(app.core()), options_(std::move(options)) {
  // Only options left empty get a default, so a caller can replace each of them separately.
  if (!options_.mic_io_thread) options_.mic_io_thread = meeting_mic_io_thread;
  if (!options_.realtime) options_.realtime = std::make_shared<RemoteMeetingMode>();
  // The path is looked up when a start calls this and not at construction, so a missing model
  // fails that start and leaves the manager usable.
  if (!options_.vad_model)
    options_.vad_model = []() -> std::expected<std::filesystem::path, std::string> {
      auto path = desktop::resolve_resource(kVadModelResource);
      if (!path) return std::unexpected(path.error());
      return *path;
    };
}

// Joins what still runs but neither ends the session nor emits a state, as there is no app to hand
// on. After shutdown both slots are empty and the two calls return at once.
MeetingManagerImpl::~MeetingManagerImpl() {
  stop_source(Slot::mic, "mic");
  stop_source(Slot::system_audio, "system audio");
}

MeetingSettings MeetingManagerImpl::read_settings() const {
  if (options_.settings) return options_.settings();
  auto s = settings::get_settings();
  auto core = app_.lock();
  // Once the app is gone this is false, which selects the local path.
  const bool remote = core && remote_stt::effective_stt_backend(desktop::App(core), s.stt_backend) ==
                                  settings::SttBackend::remote_ws;
  return MeetingSettings{remote, s.selected_microphone,
                         s.selected_system_audio_device};
}

// ---- state ----------------------------------------------------------------------

bool MeetingManagerImpl::is_mic_active() const {
  std::lock_guard lock(state_);
  return mic_.has_value();
}

bool MeetingManagerImpl::is_system_audio_active() const {
  std::lock_guard lock(state_);
  return system_audio_.has_value();
}

// Both flags are read under one lock, so they belong to the same moment. The event goes out after
// the lock is released, so a listener that asks for the state does not block on it.
void MeetingManagerImpl::emit_state(const desktop::App& app) const {
  bool mic = false, system_audio = false;
  {
    std::lock_guard lock(state_);
    mic = mic_.has_value();
    system_audio = system_audio_.has_value();
  }
  // The start or stop has already taken effect, so a failed notification must not change its
  // outcome.
  try {
    app.emit("meeting-state-changed", {{"micActive", mic}, {"systemAudioActive", system_audio}});
  } catch (const std::exception&) {
  }
}

// ---- sessions -------------------------------------------------------------------

std::expected<void, std::string> MeetingManagerImpl::ensure_session_locked(const desktop::App& app) {
  // The caller holds state_. An open session is reused, which is how the second source joins the
  // session of the first.
  if (session_->get()) return {};
  auto history = app.try_state<history::HistoryManager>();
  if (!history) return std::unexpected(std::string("Failed to create meeting session: the history is not available"));
  auto id = history->open_meeting_session();
  if (!id) return std::unexpected("Failed to create meeting session: " + id.error().message());
  log::info(kLogTarget, "Started meeting session {}", *id);
  // Set only once the history has returned an id, so a failed opening leaves no session behind and
  // the next start tries again.
  session_->set(*id);
  return {};
}

// Callers have already taken the id out of session_, so a failure here is logged and not retried.
// The history update is announced only when the end was stored.
void MeetingManagerImpl::end_session(const desktop::App& app, std::int64_t id) {
  auto history = app.try_state<history::HistoryManager>();
  if (!history) {
    log::error(kLogTarget, "Failed to end meeting session: the history is not available");
    return;
  }
  if (auto r = history->end_meeting_session(id); !r) {
    log::error(kLogTarget, "Failed to end meeting session: {}", r.error().message());
    return;
  }
  log::info(kLogTarget, "Ended meeting session {}", id);
  history->emit_history_updated();
}

void MeetingManagerImpl::end_session_if_idle(const desktop::App& app) {
  // The id is taken out under the lock, so of two stops finishing together only one gets it and
  // the session ends once. The history call itself runs after the lock is released.
  std::optional<std::int64_t> id;
  {
    // A source still draining stores segments under the session: not idle.
    std::lock_guard lock(state_);
    if (mic_ || system_audio_ || draining_ > 0) return;
    id = session_->take();
  }
  if (id) end_session(app, *id);
}

// ---- starts ---------------------------------------------------------------------

// After a restart nothing has loaded the selected model yet: a start goes on
// when the commit's load can bring it (the worker's transcriptions wait for
// that load), and fails only when there is nothing to load.
bool MeetingManagerImpl::engine_ready() const {
  // A callback that is not set counts as no, so an engine with neither of them refuses every local
  // start.
  const auto& e = options_.engine;
  return (e.is_loaded && e.is_loaded()) || (e.can_load && e.can_load());
}

std::expected<void, std::string> MeetingManagerImpl::commit(const desktop::App& app, Slot s, std::string_view source,
                                                            SourceHandle& handle, std::optional<LocalPipeline> local) {
  std::lock_guard lock(state_);
  // Opened only now that the source runs, and under the same lock as the
  // slot, so an "end if idle" cannot end it before the handle is in place.
  if (auto r = ensure_session_locked(app); !r) return r;
  if (local) {
    // Requested before the worker exists, so the load is under way when the first segment arrives.
    if (options_.engine.initiate_load) options_.engine.initiate_load();
    // Connects the two threads below. Each holds its own share, so the queue lives until the later
    // one ends.
    auto queue = std::make_shared<SegmentQueue>();
    // The thread outlives this call, so everything is captured by value, and the source name is
    // copied because a view could dangle.
    handle.pipeline = SourceThread([samples = std::move(local->samples), queue, app, model = local->vad_model,
                                    rate = local->rate, source = std::string(source)]() mutable {
      meeting_vad_thread(std::move(samples), queue, app, model, rate, source);
    });
    handle.worker = SourceThread([queue, engine = options_.engine, app, source = std::string(source),
                                  session = session_]() mutable {
      meeting_transcription_worker(queue, std::move(engine), app, source, session);
    });
  }
  // Last step, reached only on success. On an earlier return the handle still belongs to the
  // caller, who has to join it.
  slot(s) = std::move(handle);
  return {};
}

std::expected<void, std::string> MeetingManagerImpl::start_meeting_mic(const desktop::App& app,
                                                                       std::optional<std::string>) {
  std::expected<void, std::string> r;
  {
    // Held through the whole start, including the wait for the device: a second start waits here
    // and then finds the slot taken. state_ stays free meanwhile, so state queries and stops of
    // the other source go on.
    std::lock_guard start(mic_start_);
    r = start_mic(app);
  }
  // A failed start opened nothing, but a session the other source's stop
  // left behind must not stay open without any source.
  if (!r) end_session_if_idle(app);
  // Sent after a failed start too, so listeners get the real state either way.
  emit_state(app);
  return r;
}

std::expected<void, std::string> MeetingManagerImpl::start_mic(const desktop::App& app) {
  const auto device = read_settings().microphone;
  if (is_mic_active()) return std::unexpected(std::string("user source already active"));
  const bool remote = read_settings().remote;
  if (!remote && !engine_ready()) return std::unexpected(std::string(kModelNotLoaded));

  // Three channels link this call to the capture thread: samples flow out of it, the stop reaches
  // it by closing, and the reply carries either the sample rate or an error.
  auto [sample_tx, sample_rx] = core::channel<SampleBuffer>(kSampleChannelCapacity);
  auto [stop_tx, stop_rx] = core::channel<StopSignal>(1);
  auto [start_tx, start_rx] = core::reply_channel<StartResult>();
  SourceHandle handle;
  handle.stop = std::move(stop_tx);
  // The reply sender moves into the thread, so a body that returns without answering closes the
  // channel and ends the wait below early.
  handle.input = SourceThread([body = options_.mic_io_thread, samples = std::move(sample_tx),
                               stop = std::move(stop_rx), started = std::move(start_tx), device]() mutable {
    body(std::move(samples), std::move(stop), std::move(started), device);
  });

  // This value is a filler; only the ok case gets past the switch, and by then the answer has
  // replaced it.
  StartResult started = std::unexpected(std::string());
  switch (start_rx.recv_for(started, options_.mic_start_limit)) {
    case core::RecvStatus::timeout:
      // The device may never answer: give up on it. Closing the stop channel
      // makes a late start release its stream at once.
      handle.stop = {};
      handle.input.detach();
      log::error(kLogTarget, "Meeting microphone gave no start result within {} s", seconds_text(options_.mic_start_limit));
      return std::unexpected(fmt::format("The microphone did not start within {} seconds",
                                         seconds_text(options_.mic_start_limit)));
    case core::RecvStatus::closed:
      (void)handle.input.join();
      return std::unexpected(std::string("IO thread failed to initialize"));
    case core::RecvStatus::ok:
      break;
  }
  if (!started) {
    (void)handle.input.join();
    return std::unexpected(started.error());
  }
  const std::uint32_t rate = *started;

  // Exactly one path is prepared: the local one fills this and leaves its threads to commit, the
  // remote one brings its own stream thread and a begin function.
  std::optional<LocalPipeline> local;
  std::function<void()> begin_stream;
  if (remote) {
    auto pipeline = options_.realtime->start(app, "user", std::move(sample_rx), rate, session_);
    if (!pipeline) {
      // The microphone is already running, so a plain return would leave its thread detached and
      // recording. The same holds for the failures below.
      join_source(handle, "mic");
      return std::unexpected(pipeline.error());
    }
    handle.pipeline = std::move(pipeline->stream_thread);
    handle.realtime_session = std::move(pipeline->session);
    handle.realtime_ended = std::move(pipeline->ended);
    handle.realtime_end_limit = pipeline->end_limit;
    begin_stream = std::move(pipeline->begin);
  } else {
    auto model = options_.vad_model();
    if (!model) {
      join_source(handle, "mic");
      return std::unexpected("Failed to resolve VAD model path: " + model.error());
    }
    local = LocalPipeline{std::move(sample_rx), *model, rate};
  }
  if (auto r = commit(app, Slot::mic, "user", handle, std::move(local)); !r) {
    // Dropped without being called and before the join, so that nothing it holds can keep the
    // stream thread from ending.
    begin_stream = nullptr;
    join_source(handle, "mic");
    return r;
  }
  // Called only after the commit, when the session is open and the handle is in its slot, so a
  // stop can already find the source.
  if (begin_stream) begin_stream();
  log::info(kLogTarget, "Meeting user started{}", remote ? " (realtime remote)" : "");
  return {};
}

std::expected<void, std::string> MeetingManagerImpl::start_meeting_system_audio(const desktop::App& app) {
  std::expected<void, std::string> r;
  {
    // A lock separate from the microphone's, so one source can start while the other still waits
    // for its device.
    std::lock_guard start(system_audio_start_);
    r = start_system_audio(app);
  }
  if (!r) end_session_if_idle(app);
  emit_state(app);
  return r;
}

std::expected<void, std::string> MeetingManagerImpl::start_system_audio(const desktop::App& app) {
  if (is_system_audio_active()) return std::unexpected(std::string("system audio source already active"));
  // Resolved before the capture opens, so a failure here has nothing to undo.
  auto model = options_.vad_model();
  if (!model) return std::unexpected("Failed to resolve VAD model path: " + model.error());
  const auto chosen = read_settings();
  const bool remote = chosen.remote;
  if (!remote && !engine_ready()) return std::unexpected(std::string(kModelNotLoaded));

  auto [sample_tx, sample_rx] = core::channel<SampleBuffer>(kSampleChannelCapacity);
  // The result comes straight from the call, so unlike the microphone there is no reply channel
  // and no time limit. On failure no thread exists yet and nothing needs joining.
  if (auto started = start_system_audio_capture(std::move(sample_tx), chosen.system_audio); !started)
    return std::unexpected("System audio: " + started.error());
  auto [stop_tx, stop_rx] = core::channel<StopSignal>(1);
  SourceHandle handle;
  handle.stop = std::move(stop_tx);
  // This thread receives only the stop channel; the samples come from the capture started above.
  handle.input = SourceThread(
      [stop = std::move(stop_rx)]() mutable { meeting_system_audio_io_thread(std::move(stop)); });

  std::optional<LocalPipeline> local;
  std::function<void()> begin_stream;
  if (remote) {
    // The rate is a constant here, while the microphone's is whatever the device reported.
    auto pipeline = options_.realtime->start(app, "system", std::move(sample_rx), kSystemAudioRate, session_);
    if (!pipeline) {
      join_source(handle, "system audio");
      return std::unexpected(pipeline.error());
    }
    handle.pipeline = std::move(pipeline->stream_thread);
    handle.realtime_session = std::move(pipeline->session);
    handle.realtime_ended = std::move(pipeline->ended);
    handle.realtime_end_limit = pipeline->end_limit;
    begin_stream = std::move(pipeline->begin);
  } else {
    local = LocalPipeline{std::move(sample_rx), *model, kSystemAudioRate};
  }
  if (auto r = commit(app, Slot::system_audio, "system", handle, std::move(local)); !r) {
    // Same order as for the microphone: release the begin function, then join everything that was
    // started.
    begin_stream = nullptr;
    join_source(handle, "system audio");
    return r;
  }
  if (begin_stream) begin_stream();
  log::info(kLogTarget, "Meeting system audio capture started through the sound server monitor{}",
            remote ? " (realtime remote)" : "");
  return {};
}

// ---- stops ----------------------------------------------------------------------

void MeetingManagerImpl::stop_source(Slot s, std::string_view label) {
  std::optional<SourceHandle> handle;
  {
    std::lock_guard lock(state_);
    // Taking the handle out under the lock makes a second stop find an empty slot and return. The
    // draining count rises in the same locked step, so at no moment does the session look idle
    // while segments are still being stored.
    handle.swap(slot(s));
    if (!handle) return;
    ++draining_;
  }
  // Done without the lock, because finishing the queued segments can take long and the state must
  // stay readable meanwhile.
  join_source(*handle, label);
  {
    std::lock_guard lock(state_);
    --draining_;
  }
  log::info(kLogTarget, "Meeting {} stopped", label);
}

// The source has to drain before the idle check: the session ends here only if the other source is
// neither active nor draining.
void MeetingManagerImpl::stop_meeting_mic(const desktop::App& app) {
  stop_source(Slot::mic, "mic");
  end_session_if_idle(app);
  emit_state(app);
}

void MeetingManagerImpl::stop_meeting_system_audio(const desktop::App& app) {
  stop_source(Slot::system_audio, "system audio");
  end_session_if_idle(app);
  emit_state(app);
}

void MeetingManagerImpl::shutdown(std::chrono::milliseconds limit) {
  // Shared with the joining thread, so the handles stay alive when the limit passes and this
  // function returns first.
  auto mic = std::make_shared<std::optional<SourceHandle>>();
  auto system_audio = std::make_shared<std::optional<SourceHandle>>();
  {
    std::lock_guard lock(state_);
    mic->swap(mic_);
    system_audio->swap(system_audio_);
  }
  if (*mic || *system_audio) {
    log::info(kLogTarget, "Stopping meeting sources before exit");
    // Both stop at once; then their last segments are finished in parallel.
    if (*mic) (*mic)->stop = {};
    if (*system_audio) (*system_audio)->stop = {};
    // The future of a packaged task does not block when destroyed, unlike one from std::async, so
    // the limit below really bounds the exit.
    std::packaged_task<void()> join([mic, system_audio] {
      if (*mic) join_source(**mic, "mic");
      if (*system_audio) join_source(**system_audio, "system audio");
    });
    auto joined = join.get_future();
    std::thread joiner(std::move(join));
    // One limit covers both sources together, not each of them.
    if (joined.wait_for(limit) == std::future_status::ready) {
      joiner.join();
    } else {
      // The rest of the queued segments are lost with the process.
      joiner.detach();
      log::warn(kLogTarget, "Meeting sources did not finish within {} s of the exit", seconds_text(limit));
    }
  }
  auto core = app_.lock();
  // Comes after the wait, so segments finished in time are stored before the session ends. The id
  // is taken even if the app is gone, but then the end is not recorded.
  if (auto id = session_->take(); id && core) end_session(desktop::App(std::move(core)), *id);
}

// ---- registration ---------------------------------------------------------------

std::shared_ptr<MeetingManagerImpl> register_meeting_manager(
    desktop::App& app, std::shared_ptr<transcription::TranscriptionManager> transcription) {
  // Only the engine is given here; the constructor fills in the capture body, the realtime mode
  // and the model lookup.
  auto manager = std::make_shared<MeetingManagerImpl>(app, MeetingManagerOptions{.engine = meeting_engine_for(
                                                                                     std::move(transcription))});
  app.manage<MeetingManager>(manager);
  return manager;
}

}  // namespace vellacor::managers::meeting
