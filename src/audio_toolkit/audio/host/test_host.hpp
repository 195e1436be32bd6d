#pragma once
// A second implementation of the audio device layer for tests and benchmarks:
// input devices play a WAV file (or given samples) at any rate, channel count
// and sample format, in blocks of a chosen size, paced in real time, as fast
// as possible, or one block at a time on request; failures can be injected at
// every step. Output devices capture what is played into them.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "audio_toolkit/audio/host/host.hpp"

namespace vellacor::audio_toolkit::host::testing {

enum class Pacing {
  realtime,     // one block per block duration (times `speed`)
  free_run,     // every block at once, as fast as the consumer takes them
  manual,       // only when the test calls pump()
};

enum class AtEnd {
  stop,     // no further blocks
  silence,  // zeros from then on
  loop,     // the source again from its start
};

// The source audio of an input device, as doubles in -1..1, interleaved.
struct Source {
  std::vector<double> samples;
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  SampleFormat format = SampleFormat::F32;  // what the device reports as native

  static Expected<Source> from_wav(const std::filesystem::path& path);
  static Source from_mono(std::vector<double> samples, std::uint32_t rate, SampleFormat format = SampleFormat::F32);
};

struct InputSpec {
  std::string name;
  Source source;
  // Empty: one range with the source's own channels, rate and format.
  std::vector<SupportedInputConfig> ranges;
  // Empty: the source's own channels, rate and format.
  std::optional<StreamConfig> default_config;
  std::size_t block_frames = 480;
  Pacing pacing = Pacing::realtime;
  double speed = 1.0;
  AtEnd at_end = AtEnd::stop;
  // Injected failures: each fails its step with the given text.
  std::optional<std::string> fail_name;
  std::optional<std::string> fail_configs;
  std::optional<std::string> fail_default_config;
  std::optional<std::string> fail_build;
  std::optional<std::string> fail_play;
  // After this many blocks the device reports "device disconnected" through
  // the error callback and delivers nothing more.
  std::optional<std::size_t> lose_after_blocks;
};

struct OutputSpec {
  std::string name;
  StreamConfig default_config{2, 48000, SampleFormat::F32};
  std::size_t block_frames = 1024;
  // Real-time pulls make drain() take as long as the sound; tests mostly
  // want free_run.
  Pacing pacing = Pacing::free_run;
  std::optional<std::string> fail_name;
  std::optional<std::string> fail_default_config;
  std::optional<std::string> fail_build;
};

class TestHost;

class TestInputDevice final : public Device, public std::enable_shared_from_this<TestInputDevice> {
 public:
  explicit TestInputDevice(InputSpec spec);

  Expected<std::string> name() const override;
  bool has_input() const override { return true; }
  bool has_output() const override { return false; }
  bool is_default() const override { return false; }
  Expected<std::vector<SupportedInputConfig>> supported_input_configs() const override;
  Expected<StreamConfig> default_input_config() const override;
  Expected<StreamConfig> default_output_config() const override;
  Expected<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, InputCallback on_data,
                                                       ErrorCallback on_error) override;
  Expected<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig&, RenderCallback,
                                                              ErrorCallback) override;

  // --- test controls (any thread) ---
  // Manual pacing: delivers up to `blocks` blocks to every playing stream on
  // the calling thread; returns the number delivered to the last one.
  std::size_t pump(std::size_t blocks = 1);
  // Reports the loss of the device now: the error callback runs and no block
  // follows.
  void lose();
  // Frames (per channel) delivered so far over all streams.
  std::size_t delivered_frames() const { return delivered_frames_.load(); }
  std::size_t delivered_blocks() const { return delivered_blocks_.load(); }
  // Waits until at least `frames` frames were delivered; false on timeout.
  bool wait_delivered(std::size_t frames, std::chrono::milliseconds timeout) const;
  // Waits until a paced stream has run out of source (AtEnd::stop).
  bool wait_finished(std::chrono::milliseconds timeout) const;
  std::size_t streams_built() const { return streams_built_.load(); }
  std::size_t streams_open() const;
  std::optional<StreamConfig> last_config() const;
  const InputSpec& spec() const { return spec_; }

 private:
  friend class TestInputStream;
  class TestInputStream;
  void note_delivered(std::size_t frames);
  void note_finished();

  InputSpec spec_;
  // Guards the streams and the last configuration; pump() holds it while it
  // delivers, so a stream cannot go away under it.
  mutable std::mutex mutex_;
  std::set<TestInputStream*> streams_;
  std::optional<StreamConfig> last_config_;
  // Progress for the waits; never taken together with mutex_ held elsewhere
  // than in the delivery path, and never the other way round.
  mutable std::mutex progress_mutex_;
  mutable std::condition_variable progress_cv_;
  bool finished_ = false;
  std::atomic<std::size_t> delivered_frames_{0};
  std::atomic<std::size_t> delivered_blocks_{0};
  std::atomic<std::size_t> streams_built_{0};
};

class TestOutputDevice final : public Device {
 public:
  explicit TestOutputDevice(OutputSpec spec);

  Expected<std::string> name() const override;
  bool has_input() const override { return false; }
  bool has_output() const override { return true; }
  bool is_default() const override { return false; }
  Expected<std::vector<SupportedInputConfig>> supported_input_configs() const override;
  Expected<StreamConfig> default_input_config() const override;
  Expected<StreamConfig> default_output_config() const override;
  Expected<std::unique_ptr<Stream>> build_input_stream(const StreamConfig&, InputCallback, ErrorCallback) override;
  Expected<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config, RenderCallback render,
                                                              ErrorCallback on_error) override;

  // Everything played so far, interleaved in the stream's channel count.
  std::vector<float> captured() const;
  std::size_t plays() const;  // streams that started playing
  std::optional<StreamConfig> last_config() const;
  void clear();
  // Waits until at least `samples` samples were captured; false on timeout.
  bool wait_captured(std::size_t samples, std::chrono::milliseconds timeout) const;
  const OutputSpec& spec() const { return spec_; }

 private:
  friend class TestOutputStream;
  class TestOutputStream;
  void append(std::span<const float> samples);

  OutputSpec spec_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<float> captured_;
  std::size_t plays_ = 0;
  std::optional<StreamConfig> last_config_;
};

class TestHost final : public Host {
 public:
  std::shared_ptr<TestInputDevice> add_input(InputSpec spec);
  std::shared_ptr<TestOutputDevice> add_output(OutputSpec spec);
  void remove(const std::string& name);
  // The device of that name becomes the system default; nullopt: none.
  void set_default_input(std::optional<std::string> name);
  void set_default_output(std::optional<std::string> name);
  // Every later listing fails with this text (nullopt: listings work).
  void fail_devices(std::optional<std::string> error);
  void set_output_muted(bool muted);  // as if the user muted the default output
  bool output_muted() const;
  // Every mute command this host received: "mute <sink>", "unmute <sink>".
  std::vector<std::string> mute_calls() const;
  // Every later mute command fails with this text (reading the mute works).
  void fail_mute(std::optional<std::string> error);

  Expected<std::vector<DeviceRef>> devices() override;
  Expected<DeviceRef> default_input_device() override;
  Expected<DeviceRef> default_output_device() override;
  Expected<OutputMute> default_output_mute() override;
  Result set_output_mute(const std::string& sink, bool muted) override;

 private:
  mutable std::mutex mutex_;
  std::vector<DeviceRef> devices_;
  std::map<std::string, std::shared_ptr<TestInputDevice>> inputs_;
  std::map<std::string, std::shared_ptr<TestOutputDevice>> outputs_;
  std::optional<std::string> default_input_;
  std::optional<std::string> default_output_;
  std::optional<std::string> fail_devices_;
  std::optional<std::string> fail_mute_;
  std::map<std::string, bool> muted_;
  std::vector<std::string> mute_calls_;
};

// Writes a WAV file of interleaved samples in the given sample format (U8,
// I16, I24, I32, F32 or F64: what WAV files carry).
Result write_wav(const std::filesystem::path& path, std::span<const double> samples, std::uint16_t channels,
                 std::uint32_t rate, SampleFormat format);
// Reads a WAV file as f32, interleaved.
Expected<std::vector<float>> read_wav_f32(const std::filesystem::path& path, std::uint32_t* rate = nullptr,
                                          std::uint16_t* channels = nullptr);

}  // namespace vellacor::audio_toolkit::host::testing
