#pragma once
// AudioRecordingManager: the one owner of the dictation microphone. It opens
// and closes the microphone stream (a MicRecorder and its worker), chooses the
// input device (with a separate one for a closed laptop lid), records on
// behalf of a shortcut binding, hands back the kept speech as 16 kHz mono f32,
// cancels, and mutes the system output while a recording runs when asked to.
//
// Microphone modes: always-on keeps the stream open from creation on, so that
// a recording starts without delay; on-demand opens it for each recording and
// closes it when the recording ends. In either mode a recording start opens a
// stream that is closed.
//
// Lock order (a later lock is only taken while earlier ones may be held):
// state, is_open, did_mute, recorder, is_recording. `mode` is only ever locked
// alone. The recorder's own detector lock is never taken here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_toolkit/audio/recorder.hpp"
#include "desktop/app.hpp"

namespace vellacor::audio {

inline constexpr std::string_view kLogTarget = "vellacor_app_lib::managers::audio";
inline constexpr std::string_view kVadModelResource = "resources/models/silero_vad_v4.onnx";
inline constexpr std::string_view kLidStateDir = "/proc/acpi/button/lid";

enum class MicrophoneMode { always_on, on_demand };

// Identifies one recording, so that a late mute cannot hit a later one.
using RecordingId = std::uint64_t;

// Receives every kept frame of a dictation (an owned list of 16 kHz mono f32
// samples: one 480-sample frame, or the joined pre-roll at a speech onset) on
// the recorder worker thread, while the recorder holds its detector lock. It
// must not block for long and never fails towards its caller. Wired later by
// the setup step to the transcription manager's remote session:
//   [app](std::vector<float> frame) {
//     if (auto tm = app.try_state<TranscriptionManager>()) tm->forward_frame_to_remote(std::move(frame));
//   }
using FrameSink = audio_toolkit::FrameSink;

// The device name to open: the lid-closed microphone while the lid is closed
// (when one is set), else the selected microphone; none means the system
// default input device.
std::optional<std::string> choose_device_name(bool lid_closed, const std::optional<std::string>& clamshell_microphone,
                                              const std::optional<std::string>& selected_microphone);

// Whether a lid under `lid_dir` (one sub-directory per lid, each with a
// `state` file such as "state:      closed") reports closed. Anything
// unreadable counts as open.
bool is_lid_closed(const std::filesystem::path& lid_dir = kLidStateDir);

// A recording of at least one sample and less than one second is padded with
// zeros to 1.25 s (20000 samples); the engines need that much.
void pad_short_recording(std::vector<float>& samples);

struct ManagerOptions {
  FrameSink frame_sink;  // empty: kept frames go nowhere
  std::filesystem::path lid_dir = std::string(kLidStateDir);
};

class AudioRecordingManager : public std::enable_shared_from_this<AudioRecordingManager> {
 public:
  using Options = ManagerOptions;

  // Reads the mode from `always_on_microphone`; in always-on mode opens the
  // stream at once. A microphone that cannot be opened then is logged and
  // left closed: the next recording start tries again. In on-demand mode the
  // recorder and its speech detector are prepared on a thread of their own,
  // so that the first recording start only opens the device.
  static std::shared_ptr<AudioRecordingManager> create(desktop::App app, Options options = {});

  AudioRecordingManager(const AudioRecordingManager&) = delete;
  AudioRecordingManager& operator=(const AudioRecordingManager&) = delete;
  ~AudioRecordingManager();

  // Opens the stream on the chosen device (nothing to do when it is open) and
  // returns once the recorder worker has opened it or failed.
  std::expected<void, std::string> start_microphone_stream();
  // Closes the stream: stops a running recorder (its samples are dropped),
  // lifts a mute this manager applied, ends the worker.
  void stop_microphone_stream();

  std::expected<RecordingId, std::string> try_start_recording(const std::string& binding_id);
  // The recording when `binding_id` is the one recording (padded when short);
  // nothing otherwise, and the recording goes on.
  std::optional<std::vector<float>> stop_recording(const std::string& binding_id);
  void cancel_recording();
  bool is_recording() const;
  // Builds the on-demand recorder (the detector's inference runtime and
  // model) on a thread of its own, so the first key press does not. Only
  // for an owner that calls wait_for_preparation before the process exits:
  // exit would take the runtime's statics down under that thread.
  void prepare_ahead();
  // Waits for the recorder prepared ahead at start-up: the process must not
  // exit while that thread is still inside the inference runtime.
  void wait_for_preparation();
  // The recording in progress, if any.
  std::optional<RecordingId> active_recording() const;

  std::expected<void, std::string> update_mode(bool always_on);
  // Reopens an open stream on the newly chosen device. A recording in
  // progress goes on in the new stream, after what was recorded so far.
  std::expected<void, std::string> update_selected_device();

  MicrophoneMode mode() const;
  bool is_open() const;

  // Mutes the default output for `recording` when `mute_while_recording` is
  // on, that recording is still running with its stream open, and the output
  // is not muted already (a mute this manager did not apply is never undone).
  void apply_mute(RecordingId recording);
  // Unmutes what this manager muted; nothing otherwise.
  void remove_mute();

 private:
  struct State {
    std::optional<std::string> binding_id;  // set while recording
    RecordingId id = 0;
  };

  AudioRecordingManager(desktop::App app, Options options, MicrophoneMode mode);
  // Unmutes without logging; for the exit handler.
  void lift_mute_quietly();
  std::expected<void, std::string> build_recorder(const std::filesystem::path& model);
  void prepare_recorder();
  static void register_for_exit(const std::shared_ptr<AudioRecordingManager>& manager);

  desktop::App app_;
  Options options_;

  mutable std::mutex state_mutex_;
  State state_;
  RecordingId next_id_ = 0;

  mutable std::mutex mode_mutex_;
  MicrophoneMode mode_;

  mutable std::mutex recorder_mutex_;
  std::unique_ptr<audio_toolkit::MicRecorder> recorder_;
  // What a recording collected on the device it left during a device change.
  std::vector<float> carried_;

  mutable std::mutex is_open_mutex_;
  bool is_open_ = false;

  mutable std::mutex is_recording_mutex_;
  bool is_recording_ = false;

  // did_mute: the output this manager muted and has not unmuted yet.
  mutable std::mutex did_mute_mutex_;
  std::optional<std::string> muted_sink_;

  // Joined before anything else is torn down.
  std::thread preparing_;
  std::mutex preparing_mutex_;
};

// The start sequence of a dictation, run on a detached thread: the start
// sound, then the mute, which therefore never silences the start sound.
void feedback_then_mute_thread(desktop::App app, std::shared_ptr<AudioRecordingManager> manager,
                               RecordingId recording);

}  // namespace vellacor::audio
