#pragma once
// The dictation microphone's recorder. Opening it builds the input stream
// and starts one worker thread that owns it, receives the device's mono
// blocks by channel, turns the audio into 480-sample frames at 16 kHz and,
// while a recording runs, meters the level and passes each frame through the
// speech detector chain and collects what the chain keeps. Commands reach the
// worker on a second channel; a stop is answered on a one-off reply channel.
// Between recordings the blocks do not wake the worker one by one: it takes
// them in batches at its command poll.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_toolkit/audio/host/host.hpp"
#include "core/channel.hpp"
#include "vad/vad.hpp"

namespace vellacor::audio_toolkit {

inline constexpr std::string_view kRecorderLogTarget = "vellacor_app_lib::audio_toolkit::audio::recorder";

// Replaces an input-stream error that means the system refused the microphone.
inline constexpr std::string_view kMicrophoneDeniedMessage =
    "Microphone access was denied by the operating system. On Linux, allow Vellacor to record in the sound "
    "server (PulseAudio or PipeWire) and in any sandbox or privacy settings, then restart Vellacor.";

// Whether an input-stream error text means that access to the microphone was
// refused.
bool is_permission_denied_error(std::string_view text);

// Receives each level-meter result (16 levels) on the worker thread.
using LevelCallback = std::function<void(std::span<const float> levels)>;
// Receives an owned copy of every kept frame on the worker thread, while the
// worker holds the detector chain's lock.
using FrameSink = std::function<void(std::vector<float> frame)>;

// One item of the sample channel: a mono block at the device rate, or the
// doorbell (no samples) that follows every command, after which the worker
// reads that one command. A command is thus handled after exactly the blocks
// that arrived before it.
struct SampleBlock {
  std::vector<float> samples;
  bool wake = false;
};

// Sample buffers the worker hands back for the device thread to fill again,
// so that a running stream does not allocate a buffer per block.
class SpareBuffers {
 public:
  // A spare buffer, or an empty one when none is left.
  std::vector<float> take();
  // Keeps `buffer` for reuse, unless enough are kept already.
  void give(std::vector<float> buffer);

 private:
  static constexpr std::size_t kKept = 8;
  std::mutex mutex_;
  std::vector<std::vector<float>> free_;
};

// The speech gate, shared between the recorder (which keeps it across
// openings) and its worker.
struct DetectorChain {
  std::mutex mutex;
  std::unique_ptr<vad::SpeechDetector> detector;
};

// An open input stream and the rate it runs at.
struct BuiltInputStream {
  std::unique_ptr<host::Stream> stream;
  std::uint32_t sample_rate = 0;
};

class MicRecorder {
 public:
  MicRecorder() = default;
  ~MicRecorder() { close(); }
  MicRecorder(const MicRecorder&) = delete;
  MicRecorder& operator=(const MicRecorder&) = delete;

  MicRecorder& with_vad(std::unique_ptr<vad::SpeechDetector> detector);
  MicRecorder& with_level_callback(LevelCallback callback);
  MicRecorder& with_frame_sink(FrameSink sink);

  // Opens the input stream on `device` (null: the system default input
  // device) and starts the worker; returns once the stream runs or failed.
  std::expected<void, std::string> open(host::DeviceRef device);
  // A closed recorder accepts a start and does nothing.
  std::expected<void, std::string> start();
  // The recording: what the detector chain kept, ending with the rest of the
  // audio up to the stop, padded to whole frames.
  std::expected<std::vector<float>, std::string> stop();
  // Shuts the worker down and waits for it.
  void close();
  bool is_open() const;

  // Opens and starts the input stream on `device`: 16 kHz when a range of the
  // device contains it, else the device's default configuration; every block
  // goes to `sender` as mono f32 at the stream's rate, in a buffer taken from
  // `spares` when one is given. While `prompt` is given and false, a block
  // does not wake the receiver: it waits for the receiver's next wake.
  static std::expected<BuiltInputStream, std::string> build_input_stream(
      host::Device& device, core::Sender<SampleBlock> sender, std::shared_ptr<SpareBuffers> spares = {},
      std::shared_ptr<const std::atomic<bool>> prompt = {});

  // The per-frame step of the worker.
  static void handle_frame(std::span<const float> frame, bool recording, DetectorChain* chain,
                           std::vector<float>& recording_buffer, const FrameSink& sink);

 private:
  struct Command {
    enum class Kind { start, stop, shutdown } kind;
    core::Sender<std::vector<float>> reply;  // stop only
  };
  struct Worker;

  // Copies of the senders, taken under the lock and used outside it.
  struct Link {
    core::Sender<Command> commands;
    core::Sender<SampleBlock> wake;
  };
  std::optional<Link> link() const;

  static void consumer_loop(Worker worker);

  mutable std::mutex mutex_;
  std::optional<core::Sender<Command>> command_sender_;
  // Rings the doorbell after each command.
  std::optional<core::Sender<SampleBlock>> wake_sender_;
  host::DeviceRef device_;
  std::thread worker_;
  std::shared_ptr<DetectorChain> chain_;
  std::shared_ptr<LevelCallback> level_callback_;
  std::shared_ptr<FrameSink> frame_sink_;
};

}  // namespace vellacor::audio_toolkit
