/*
 * Keeps one microphone recorder and turns its stream into recordings. A start opens the stream if
 * it is closed, starts the recorder and notes the binding with a fresh id; a stop or cancel undoes
 * this and, in on-demand mode, closes the stream too. The recorder is built ahead on a thread or
 * at the first opening, then reused. The state lock is held through starts, stops and device
 * changes, so these never overlap. The output mute is tied to a recording id and is lifted when
 * the recording ends, when the stream closes and at an orderly exit.
 */
#include "managers/audio/audio_recording_manager.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "audio_feedback/feedback.hpp"
#include "audio_feedback/output_mute.hpp"
#include "audio_toolkit/audio/host/host.hpp"
#include "audio_toolkit/audio/visualizer.hpp"
#include "core/log.hpp"
#include "desktop/paths.hpp"
#include "settings/settings.hpp"
#include "vad/vad.hpp"

namespace vellacor::audio {
namespace {

constexpr std::size_t kShortRecording = 16000;   // one second
constexpr std::size_t kPaddedRecording = 20000;  // 1.25 s

}  // namespace

// With the lid closed but no microphone set for that case, the selected one is still used. An
// empty result leaves the caller on the default device.
std::optional<std::string> choose_device_name(bool lid_closed, const std::optional<std::string>& clamshell_microphone,
                                              const std::optional<std::string>& selected_microphone) {
  if (lid_closed && clamshell_microphone) return clamshell_microphone;
  return selected_microphone;
}

// Uses the error_code forms of the directory calls, so a missing directory ends the loop instead
// of throwing. A state file that cannot be read gives an empty text and the search goes on; the
// first closed lid decides.
bool is_lid_closed(const std::filesystem::path& lid_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(lid_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "state");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("closed") != std::string::npos) return true;
  }
  return false;
}

// An empty list stays empty, so that "nothing was recorded" remains visible to the caller. 8000
// samples become 20000, while exactly 16000 are left as they are.
void pad_short_recording(std::vector<float>& samples) {
  if (!samples.empty() && samples.size() < kShortRecording) samples.resize(kPaddedRecording, 0.0f);
}

AudioRecordingManager::AudioRecordingManager(desktop::App app, Options options, MicrophoneMode mode)
    : app_(std::move(app)), options_(std::move(options)), mode_(mode) {}

// The mutex is held during the join. That cannot deadlock, because prepare_recorder never takes
// it; keep it that way. A second call finds nothing joinable and returns at once.
void AudioRecordingManager::wait_for_preparation() {
  std::lock_guard lock(preparing_mutex_);
  if (preparing_.joinable()) preparing_.join();
}

// The join comes first: the preparing thread works on this object through a raw pointer and may
// still be setting recorder_. After it, recorder_ can be used here without its lock.
AudioRecordingManager::~AudioRecordingManager() {
  wait_for_preparation();
  lift_mute_quietly();
  if (recorder_) recorder_->close();
}

// The constructor is private, so make_shared cannot reach it. The manager is registered for the
// exit handler before the stream is opened, hence before anything can be muted.
std::shared_ptr<AudioRecordingManager> AudioRecordingManager::create(desktop::App app, Options options) {
  const auto s = settings::get_settings();
  const auto mode = s.always_on_microphone ? MicrophoneMode::always_on : MicrophoneMode::on_demand;
  auto manager = std::shared_ptr<AudioRecordingManager>(new AudioRecordingManager(std::move(app), std::move(options), mode));
  register_for_exit(manager);
  if (mode == MicrophoneMode::always_on) {
    // A missing or busy microphone must not keep the application from
    // starting; the first recording opens the stream again.
    if (auto r = manager->start_microphone_stream(); !r)
      log::error(kLogTarget, "Failed to open the always-on microphone: {}", r.error());
  }
  return manager;
}

void AudioRecordingManager::prepare_ahead() {
  if (mode_ != MicrophoneMode::on_demand) return;
  std::lock_guard lock(preparing_mutex_);
  // A thread that has finished but was not joined is still joinable, so repeated calls do not
  // start a second preparation.
  if (preparing_.joinable()) return;
  // Loading the detector's inference runtime and model takes about a
  // tenth of a second: not on the path from the key to the microphone.
  // A raw pointer: the destructor joins the thread first.
  try {
    preparing_ = std::thread([this] { prepare_recorder(); });
  } catch (const std::system_error& e) {
    // Not fatal: start_microphone_stream builds the recorder itself when it finds none.
    log::debug(kLogTarget, "The recorder is prepared at the first recording: {}", e.what());
  }
}

// --- the stream --------------------------------------------------------------

std::expected<void, std::string> AudioRecordingManager::build_recorder(const std::filesystem::path& model) {
  // The caller must hold the recorder lock. recorder_ is assigned only at the very end, so a
  // failure leaves it empty and the next attempt starts afresh.
  auto silero = vad::SileroVad::create(model, 16000, 0.3f);
  if (!silero) return std::unexpected("Failed to create SileroVad: " + silero.error());
  auto smoother = std::make_unique<vad::VadSmoother>(std::make_unique<vad::SileroVad>(std::move(*silero)), 15, 15, 2);
  auto recorder = std::make_unique<audio_toolkit::MicRecorder>();
  recorder->with_vad(std::move(smoother))
      .with_level_callback([app = app_](std::span<const float> levels) { audio_toolkit::emit_mic_levels(app, levels); })
      .with_frame_sink([sink = options_.frame_sink](std::vector<float> frame) {
        // Both callbacks hold their own copies of what they use, not a pointer to the manager.
        // Without a sink the frame is simply dropped.
        if (sink) sink(std::move(frame));
      });
  recorder_ = std::move(recorder);
  return {};
}

// Body of the preparing thread. No failure here reaches a caller, since the first opening of the
// stream goes through the same steps and reports what goes wrong.
void AudioRecordingManager::prepare_recorder() {
  const auto started = std::chrono::steady_clock::now();
  // The sound server connection too: a process's first one takes tens of
  // milliseconds that the first key press would otherwise wait for.
  if (auto device = audio_toolkit::host::audio_host()->default_input_device(); !device)
    log::debug(kLogTarget, "Sound server not reached ahead: {}", device.error());
  auto model = desktop::resolve_resource(kVadModelResource);
  if (!model) return;  // the first recording start reports it
  // Held while the model loads, so a recording started meanwhile waits for this recorder instead
  // of building a second one. It may also have been first, hence the check that follows.
  std::lock_guard recorder_lock(recorder_mutex_);
  if (recorder_) return;
  if (auto built = build_recorder(*model); !built) {
    log::debug(kLogTarget, "Recorder not prepared ahead: {}", built.error());
    return;
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  log::debug(kLogTarget, "Recorder prepared ahead in {:.3f}ms", took.count());
}

// Every early return on failure leaves is_open_ false, so the next start tries again; a recorder
// that was already built is kept for that attempt.
std::expected<void, std::string> AudioRecordingManager::start_microphone_stream() {
  std::lock_guard open_lock(is_open_mutex_);
  if (is_open_) {
    log::debug(kLogTarget, "Microphone stream already active");
    return {};
  }
  const auto started = std::chrono::steady_clock::now();
  std::lock_guard mute_lock(did_mute_mutex_);
  // Nothing is left muted at this point: apply_mute notes a sink only while the stream is open,
  // and closing the stream lifts it.
  muted_sink_.reset();

  auto model = desktop::resolve_resource(kVadModelResource);
  if (!model) return std::unexpected("Failed to resolve VAD path: " + model.error());

  std::lock_guard recorder_lock(recorder_mutex_);
  if (!recorder_) {
    if (auto built = build_recorder(*model); !built) return built;
  }

  // Settings and lid are read at each opening, so a changed choice takes effect the next time the
  // stream opens.
  const auto s = settings::current_settings();
  const auto name = choose_device_name(is_lid_closed(options_.lid_dir), s->clamshell_microphone, s->selected_microphone);
  // Stays empty, which stands for the default device, when no name is set, the listing fails or no
  // device has that name.
  audio_toolkit::host::DeviceRef device;
  if (name) {
    auto devices = audio_toolkit::host::list_input_devices();
    if (!devices) {
      log::debug(kLogTarget, "Failed to list devices, using default: {}", devices.error());
    } else {
      for (auto& entry : *devices) {
        // Devices are matched by name alone; if two share it, the first one listed is opened.
        if (entry.name == *name) {
          device = entry.device;
          break;
        }
      }
    }
  }

  if (!recorder_->is_open()) {
    if (auto opened = recorder_->open(device); !opened) return std::unexpected("Failed to open recorder: " + opened.error());
  }
  is_open_ = true;
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  log::info(kLogTarget, "Microphone stream initialized in {:.3f}ms", took.count());
  return {};
}

// Closing a closed stream does nothing. The recorder object survives the close, so reopening does
// not load the model again.
void AudioRecordingManager::stop_microphone_stream() {
  std::lock_guard open_lock(is_open_mutex_);
  if (!is_open_) return;
  {
    std::lock_guard mute_lock(did_mute_mutex_);
    if (muted_sink_) {
      (void)audio_feedback::set_system_output_muted(*muted_sink_, false);
      muted_sink_.reset();
    }
    std::lock_guard recorder_lock(recorder_mutex_);
    if (recorder_) {
      bool was_recording;
      {
        // Locked just for the read: the flag's mutex is taken again below to clear it, and it is
        // not recursive.
        std::lock_guard l(is_recording_mutex_);
        was_recording = is_recording_;
      }
      // stop_recording, cancel_recording and update_selected_device stop the recorder and clear
      // the flag before they call this, so their samples are not lost here. This branch serves a
      // direct call in the middle of a recording.
      if (was_recording) {
        (void)recorder_->stop();
        std::lock_guard l(is_recording_mutex_);
        is_recording_ = false;
      }
      recorder_->close();
    }
  }
  is_open_ = false;
  log::debug(kLogTarget, "Microphone stream stopped");
}

// Takes the is_open lock, so code that already holds it must read is_open_ directly, as apply_mute
// does.
bool AudioRecordingManager::is_open() const {
  std::lock_guard lock(is_open_mutex_);
  return is_open_;
}

// --- recordings ----------------------------------------------------------------

std::expected<RecordingId, std::string> AudioRecordingManager::try_start_recording(const std::string& binding_id) {
  // Held until the recording is noted, including the opening of the device. A second start
  // arriving meanwhile waits and is then refused.
  std::lock_guard state_lock(state_mutex_);
  if (state_.binding_id) return std::unexpected(std::string("Already recording"));

  // A closed stream is opened in either mode: an always-on stream may have
  // failed to open earlier, and a recording on it would yield nothing.
  if (auto opened = is_open() ? std::expected<void, std::string>() : start_microphone_stream(); !opened) {
    std::string text = "Failed to open microphone stream: " + opened.error();
    log::error(kLogTarget, "{}", text);
    remove_mute();
    return std::unexpected(text);
  }

  bool started = false;
  {
    std::lock_guard recorder_lock(recorder_mutex_);
    if (recorder_ && recorder_->start()) {
      // Samples left from an earlier recording must not lead the new one.
      carried_.clear();
      started = true;
    }
  }
  if (!started) {
    remove_mute();
    return std::unexpected(std::string("Recorder not available"));
  }
  {
    std::lock_guard l(is_recording_mutex_);
    is_recording_ = true;
  }
  // Written last, so a failed start leaves no recording behind and uses up no id. The first id is
  // 1; the initial 0 never names a recording.
  state_ = State{binding_id, ++next_id_};
  log::debug(kLogTarget, "Recording started for binding {}", binding_id);
  return state_.id;
}

std::optional<std::vector<float>> AudioRecordingManager::stop_recording(const std::string& binding_id) {
  // Held to the end, so that a device change cannot restart the stream
  // between the state change and the stop of the recorder.
  std::lock_guard state_lock(state_mutex_);
  // An empty result means that this binding was not recording. A recording that ended without
  // samples gives an empty list instead.
  if (!state_.binding_id || *state_.binding_id != binding_id) return std::nullopt;
  state_.binding_id.reset();

  std::vector<float> samples;
  {
    std::lock_guard recorder_lock(recorder_mutex_);
    // Samples from before a device change come first, then those of the current stream. Padding
    // looks at the joined length: 9000 carried and 8000 new samples make 17000 and are not padded.
    samples = std::exchange(carried_, {});
    if (recorder_) {
      auto got = recorder_->stop();
      if (got) {
        samples.insert(samples.end(), got->begin(), got->end());
      } else {
        // Whatever was carried over is still returned.
        log::error(kLogTarget, "stop() failed: {}", got.error());
      }
    } else {
      log::error(kLogTarget, "Recorder not available");
    }
  }
  {
    std::lock_guard l(is_recording_mutex_);
    is_recording_ = false;
  }
  // The mode is read now, not at the start, so a switch to on-demand made during the recording
  // closes the stream here. The recorder has been stopped and its samples taken by then.
  if (mode() == MicrophoneMode::on_demand) stop_microphone_stream();
  // The dictation's stop lifts the mute before this runs; a start sound that
  // ended in between may have muted again for the still running recording.
  // Once the recording is over nothing mutes for it, so lifting here is final.
  remove_mute();
  pad_short_recording(samples);
  return samples;
}

void AudioRecordingManager::cancel_recording() {
  std::lock_guard state_lock(state_mutex_);
  // Without a recording nothing is touched, neither the stream nor the mute.
  if (!state_.binding_id) return;
  state_.binding_id.reset();
  {
    std::lock_guard recorder_lock(recorder_mutex_);
    // Both parts of the recording are discarded: what was carried over and what the recorder
    // returns.
    carried_.clear();
    if (recorder_) (void)recorder_->stop();
  }
  {
    std::lock_guard l(is_recording_mutex_);
    is_recording_ = false;
  }
  if (mode() == MicrophoneMode::on_demand) stop_microphone_stream();
  // The output must not stay muted after a cancel, whatever the mode.
  remove_mute();
}

// Answers from the binding, not from is_recording_, which follows the recorder itself. The call
// waits while a start, stop or device change holds the state lock.
bool AudioRecordingManager::is_recording() const {
  std::lock_guard lock(state_mutex_);
  return state_.binding_id.has_value();
}

std::optional<RecordingId> AudioRecordingManager::active_recording() const {
  std::lock_guard lock(state_mutex_);
  // The id stays in state_ after a recording ends, so only the binding tells whether it is still
  // current.
  if (!state_.binding_id) return std::nullopt;
  return state_.id;
}

MicrophoneMode AudioRecordingManager::mode() const {
  std::lock_guard lock(mode_mutex_);
  return mode_;
}

std::expected<void, std::string> AudioRecordingManager::update_mode(bool always_on) {
  const auto wanted = always_on ? MicrophoneMode::always_on : MicrophoneMode::on_demand;
  const auto current = mode();
  if (current == MicrophoneMode::on_demand && wanted == MicrophoneMode::always_on) {
    // If the microphone cannot be opened, the mode stays on-demand and the caller gets the error.
    if (auto r = start_microphone_stream(); !r) return r;
  } else if (current == MicrophoneMode::always_on && wanted == MicrophoneMode::on_demand) {
    // During a recording the stream stays open; its stop or cancel closes it.
    std::lock_guard state_lock(state_mutex_);
    if (!state_.binding_id) stop_microphone_stream();
  }
  // The state lock ended with its block above, so the mode lock is taken alone. Asking for the
  // current mode skips both branches and stores the same value.
  std::lock_guard lock(mode_mutex_);
  mode_ = wanted;
  return {};
}

// A closed stream needs nothing, because the next opening reads the settings anyway. The state
// lock is held throughout, so no stop or cancel can fall between the old stream and the new one.
std::expected<void, std::string> AudioRecordingManager::update_selected_device() {
  std::lock_guard state_lock(state_mutex_);
  if (!is_open()) return {};
  const bool recording = state_.binding_id.has_value();
  if (recording) {
    // Keep what the old device recorded; the new stream continues after it.
    std::lock_guard recorder_lock(recorder_mutex_);
    if (recorder_) {
      // Appended, not assigned: after a second device change the parts of all the earlier streams
      // still follow each other in order.
      auto got = recorder_->stop();
      if (got)
        carried_.insert(carried_.end(), got->begin(), got->end());
      else
        log::warn(kLogTarget, "Could not collect the recording before the device change: {}", got.error());
    }
    std::lock_guard l(is_recording_mutex_);
    // Keeps stop_microphone_stream from stopping the recorder a second time and dropping samples.
    is_recording_ = false;
  }
  stop_microphone_stream();
  // On failure the binding and carried_ are kept, so stop_recording can still hand back what the
  // old device collected.
  if (auto r = start_microphone_stream(); !r) return r;
  if (recording) {
    std::lock_guard recorder_lock(recorder_mutex_);
    // Unlike try_start_recording, this start leaves carried_ alone and keeps the recording's id,
    // so a mute still pending for it stays valid.
    if (recorder_ && recorder_->start()) {
      std::lock_guard l(is_recording_mutex_);
      is_recording_ = true;
    }
  }
  return {};
}

// --- output mute ----------------------------------------------------------------

void AudioRecordingManager::apply_mute(RecordingId recording) {
  if (!settings::current_settings()->mute_while_recording) return;
  std::lock_guard state_lock(state_mutex_);
  // Both checks are needed. If recording 4 has ended, its id is still stored but the binding is
  // empty; if 5 is running, the ids differ.
  if (!state_.binding_id || state_.id != recording) return;  // that recording has ended
  // This lock and the state lock are held to the end, so the recording cannot stop, nor the stream
  // close, between the checks and the mute.
  std::lock_guard open_lock(is_open_mutex_);
  if (!is_open_) return;
  std::lock_guard mute_lock(did_mute_mutex_);
  if (muted_sink_) return;
  // The sink found here is remembered, so the unmute goes to the same output even if the default
  // has changed since.
  auto current = audio_feedback::default_output_mute();
  if (!current) {
    log::debug(kLogTarget, "Output mute unknown, not muting: {}", current.error());
    return;
  }
  if (current->muted) {
    log::debug(kLogTarget, "Output already muted; leaving it to the user");
    return;
  }
  if (auto r = audio_feedback::set_system_output_muted(current->sink, true); !r)
    log::debug(kLogTarget, "Mute command failed: {}", r.error());
  // Noted even when the command failed, so that the unmute is tried all the same.
  muted_sink_ = current->sink;
  log::debug(kLogTarget, "Mute applied");
}

// Takes just the did_mute lock, so it can be called with the state lock held, as stop_recording
// does. The note is cleared whether or not the command succeeds, so the unmute is tried once.
void AudioRecordingManager::remove_mute() {
  std::lock_guard mute_lock(did_mute_mutex_);
  if (!muted_sink_) return;
  (void)audio_feedback::set_system_output_muted(*muted_sink_, false);
  muted_sink_.reset();
  log::debug(kLogTarget, "Mute removed");
}

// The destructor uses this too, as it can run inside the exit handler when that drops the last
// reference.
void AudioRecordingManager::lift_mute_quietly() {
  std::lock_guard mute_lock(did_mute_mutex_);
  if (!muted_sink_) return;
  (void)audio_feedback::set_system_output_muted(*muted_sink_, false);
  muted_sink_.reset();
}

namespace {
// Weak pointers, so that being registered does not keep a manager alive.
struct ExitRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<AudioRecordingManager>> managers;
};
ExitRegistry& exit_registry() {
  static auto* r = new ExitRegistry();  // still there when exit handlers run
  return *r;
}
}  // namespace

void AudioRecordingManager::register_for_exit(const std::shared_ptr<AudioRecordingManager>& manager) {
  // One exit handler serves every manager, however many are created.
  static std::once_flag once;
  std::call_once(once, [] {
    // An orderly exit leaves the output as the user had it.
    std::atexit([] {
      // Declared outside the locked block: the unmuting, and the destruction of a manager last
      // held here, happen after the registry lock is released.
      std::vector<std::shared_ptr<AudioRecordingManager>> live;
      {
        auto& r = exit_registry();
        std::lock_guard lock(r.mutex);
        for (auto& w : r.managers)
          if (auto m = w.lock()) live.push_back(std::move(m));
      }
      for (auto& m : live) m->lift_mute_quietly();
    });
  });
  auto& r = exit_registry();
  std::lock_guard lock(r.mutex);
  // Drops managers that are gone, so the list does not grow with each one created.
  std::erase_if(r.managers, [](const auto& w) { return w.expired(); });
  r.managers.push_back(manager);
}

// The manager is passed as a shared pointer, which keeps it alive on the detached thread. If the
// recording ends while the sound plays, apply_mute finds its id no longer current and does
// nothing.
void feedback_then_mute_thread(desktop::App app, std::shared_ptr<AudioRecordingManager> manager,
                               RecordingId recording) {
  audio_feedback::play_start_feedback_if_enabled(app);
  manager->apply_mute(recording);
}

}  // namespace vellacor::audio
