#pragma once
// The audio device layer: input and output devices with the system default,
// a device's supported input configurations and default configurations,
// input streams with data and error callbacks, output streams fed by a render
// callback, and the mute of the default output. One process-wide host is
// installed at a time: PulseAudio (which PipeWire also serves) unless a test
// installs another.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellacor::audio_toolkit::host {

template <typename T>
using Expected = std::expected<T, std::string>;
using Result = std::expected<void, std::string>;

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ..., "F64".
std::string_view format_name(SampleFormat format);
// Bytes of one sample as it travels in a block (I24 packed in 4 bytes).
std::size_t sample_bytes(SampleFormat format);

// A range of input configurations a device offers.
struct SupportedInputConfig {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const SupportedInputConfig&) const = default;
};

// What a stream is opened with; the buffer size is always the layer's own.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// One block of interleaved samples in the stream's format, valid during the
// data callback only.
struct InputBlock {
  const void* data = nullptr;
  std::size_t samples = 0;  // over all channels
  SampleFormat format = SampleFormat::F32;

  template <typename T>
  std::span<const T> as() const {
    return {static_cast<const T*>(data), samples};
  }
};

using InputCallback = std::function<void(const InputBlock& block)>;
using ErrorCallback = std::function<void(const std::string& error)>;
// Fills `out` with interleaved f32 frames of the stream's channel count and
// returns how many frames it wrote; fewer than fit means the sound has ended.
using RenderCallback = std::function<std::size_t(std::span<float> out)>;

// A running stream; releasing it stops the device and releases the callbacks
// (no callback runs once the destructor has returned).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result play() = 0;
};

class OutputStream : public Stream {
 public:
  // Waits until the render callback has reported the end and everything it
  // rendered has been played, at most `timeout`.
  virtual Result drain(std::chrono::milliseconds timeout) = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Expected<std::string> name() const = 0;
  virtual bool has_input() const = 0;
  virtual bool has_output() const = 0;
  // The handle stands for the system default device (and follows it).
  virtual bool is_default() const = 0;
  virtual Expected<std::vector<SupportedInputConfig>> supported_input_configs() const = 0;
  virtual Expected<StreamConfig> default_input_config() const = 0;
  virtual Expected<StreamConfig> default_output_config() const = 0;
  // The stream is built stopped; play() starts it.
  virtual Expected<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, InputCallback on_data,
                                                               ErrorCallback on_error) = 0;
  virtual Expected<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config,
                                                                      RenderCallback render,
                                                                      ErrorCallback on_error) = 0;
};
using DeviceRef = std::shared_ptr<Device>;

// The mute of one output; `sink` names it for set_output_mute.
struct OutputMute {
  std::string sink;
  bool muted = false;
};

class Host {
 public:
  virtual ~Host() = default;
  // Every device of the system, inputs and outputs, in the layer's order.
  virtual Expected<std::vector<DeviceRef>> devices() = 0;
  virtual Expected<DeviceRef> default_input_device() = 0;
  virtual Expected<DeviceRef> default_output_device() = 0;
  virtual Expected<OutputMute> default_output_mute() = 0;
  virtual Result set_output_mute(const std::string& sink, bool muted) = 0;
};

// The installed host; the PulseAudio host on first use.
std::shared_ptr<Host> audio_host();
// Installs `host` (null: back to PulseAudio on next use) and returns the
// previous one.
std::shared_ptr<Host> install_audio_host(std::shared_ptr<Host> host);

// One entry of a device list.
struct DeviceEntry {
  std::string index;  // position among the listed devices, from "0"
  std::string name;   // "Unknown" when the name cannot be read
  bool is_default = false;
  DeviceRef device;
};

// The devices that offer input, in the layer's order; `is_default` marks the
// entries named like the system default input device.
Expected<std::vector<DeviceEntry>> list_input_devices();
// The devices that offer output, in the layer's order; `is_default` is false.
Expected<std::vector<DeviceEntry>> list_output_devices();

// Installs a host for the lifetime of the object (tests).
class ScopedAudioHost {
 public:
  explicit ScopedAudioHost(std::shared_ptr<Host> host) : previous_(install_audio_host(std::move(host))) {}
  ~ScopedAudioHost() { install_audio_host(std::move(previous_)); }
  ScopedAudioHost(const ScopedAudioHost&) = delete;
  ScopedAudioHost& operator=(const ScopedAudioHost&) = delete;

 private:
  std::shared_ptr<Host> previous_;
};

}  // namespace vellacor::audio_toolkit::host
