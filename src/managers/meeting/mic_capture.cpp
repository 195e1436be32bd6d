/*
 * Captures microphone audio as mono float buffers and queues them for a consumer at the stream's
 * own rate, with no resampling here. The thread body calls the opener, which picks a device and
 * configuration, builds a stream and starts it, then reports the rate or an error and blocks until
 * stopped. From then on the device drives the data callback, which mixes each block and offers it
 * to the channel. That callback owns the sample sender, so destroying the stream is what closes
 * the sample channel and lets the consumer finish.
 */
#include "managers/meeting/mic_capture.hpp"

#include <utility>

#include "core/log.hpp"

namespace vellacor::managers::meeting {

namespace host = audio_toolkit::host;

namespace {

constexpr std::uint32_t kWantedRate = 16000;

// T must be the sample type named by block.format, because the block's memory is read as T.
template <typename T, typename Convert>
SampleBuffer mix(const host::InputBlock& block, std::uint16_t channels, Convert convert) {
  auto in = block.as<T>();
  // A channel count of 0 also lands here, which keeps the divisions by c below away from zero.
  if (channels <= 1) {
    SampleBuffer out;
    out.reserve(in.size());
    for (T s : in) out.push_back(convert(s));
    return out;
  }
  const std::size_t c = channels;
  // Rounds up so a trailing partial frame keeps a slot: 3 stereo samples give (3 + 1) / 2 = 2
  // frames, and an empty block gives 0.
  SampleBuffer out((in.size() + c - 1) / c);
  const float divisor = static_cast<float>(c);
  for (std::size_t f = 0; f < out.size(); ++f) {
    float sum = 0;
    // Stops the last frame at the end of the input: with 3 stereo samples, frame 1 would span
    // indexes 2 to 3 but ends at min(3, 4) = 3.
    const std::size_t end = std::min(in.size(), (f + 1) * c);
    for (std::size_t i = f * c; i < end; ++i) sum += convert(in[i]);
    out[f] = sum / divisor;
  }
  return out;
}

// The sample type a stream is built with: the native types the layer hands
// over as they are, every other one converted to floats by the layer.
host::SampleFormat stream_format(host::SampleFormat native) {
  // Each type returned unchanged here needs its own case in meeting_mic_mix; without one its
  // samples would be read as floats.
  switch (native) {
    case host::SampleFormat::I8:
    case host::SampleFormat::I16:
    case host::SampleFormat::I32:
    case host::SampleFormat::U8:
    case host::SampleFormat::F32:
      return native;
    default:
      return host::SampleFormat::F32;
  }
}

host::DeviceRef find_named(const std::string& name) {
  auto devices = host::list_input_devices();
  // A failed listing looks the same to the caller as a missing name, and both lead to the default
  // device.
  if (!devices) return nullptr;
  for (auto& entry : *devices)
    if (entry.name == name) return entry.device;
  return nullptr;
}

}  // namespace

SampleBuffer meeting_mic_mix(const host::InputBlock& block, std::uint16_t channels) {
  switch (block.format) {
    case host::SampleFormat::I8:
      return mix<std::int8_t>(block, channels, [](std::int8_t s) { return static_cast<float>(s) / 128.0f; });
    case host::SampleFormat::I16:
      return mix<std::int16_t>(block, channels, [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
    case host::SampleFormat::I32:
      return mix<std::int32_t>(block, channels,
                               [](std::int32_t s) { return static_cast<float>(s) * (1.0f / 2147483648.0f); });
    case host::SampleFormat::U8:
      // Unsigned silence sits at 128, so it is subtracted first: 0 becomes -1 and 255 becomes 127
      // / 128.
      return mix<std::uint8_t>(block, channels,
                               [](std::uint8_t s) { return (static_cast<float>(s) - 128.0f) / 128.0f; });
    default:
      return mix<float>(block, channels, [](float s) { return s; });
  }
}

void meeting_mic_data_callback(const core::Sender<SampleBuffer>& samples, const host::InputBlock& block,
                               std::uint16_t channels) {
  // Never waits on the consumer: a slow one loses audio instead of stalling
  // the device.
  (void)samples.try_send(meeting_mic_mix(block, channels));
}

void meeting_mic_error_callback(const std::string& error) {
  log::error(kLogTarget, "Audio input stream error: {}", error);
}

std::expected<MicStream, std::string> open_meeting_mic_stream(core::Sender<SampleBuffer> samples,
                                                              std::optional<std::string> device_name) {
  auto& audio = *host::audio_host();
  host::DeviceRef device = device_name ? find_named(*device_name) : nullptr;
  if (!device) {
    auto fallback = audio.default_input_device();
    if (!fallback || !*fallback) return std::unexpected(std::string("No input device available"));
    device = *fallback;
  }

  std::optional<host::StreamConfig> config;
  if (auto ranges = device->supported_input_configs()) {
    for (const auto& r : *ranges) {
      // The first range containing the wanted rate wins, even if a later one has fewer channels.
      // An unreadable list leaves config empty and is not an error by itself.
      if (r.min_rate <= kWantedRate && r.max_rate >= kWantedRate) {
        config = host::StreamConfig{r.channels, kWantedRate, r.format};
        break;
      }
    }
  }
  if (!config) {
    auto fallback = device->default_input_config();
    if (!fallback) return std::unexpected("Failed to get input config: " + fallback.error());
    config = *fallback;
  }

  auto name = device->name();
  log::info(kLogTarget, "Meeting: device {}, {}Hz, {} ch, {}", name ? "\"" + *name + "\"" : name.error(),
            config->sample_rate, config->channels, host::format_name(config->format));

  const host::StreamConfig built{config->channels, config->sample_rate, stream_format(config->format)};
  // Copied by value into the callback, which runs after this function's locals are gone.
  const std::uint16_t channels = config->channels;
  auto stream = device->build_input_stream(
      built,
      [samples = std::move(samples), channels](const host::InputBlock& block) {
        meeting_mic_data_callback(samples, block, channels);
      },
      [](const std::string& error) { meeting_mic_error_callback(error); });
  if (!stream) return std::unexpected("Failed to build input stream: " + stream.error());
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    return std::unexpected("Failed to start audio stream: " + played.error());
  }
  return MicStream{std::move(*stream), config->sample_rate};
}

void meeting_mic_io_thread(core::Sender<SampleBuffer> samples, core::Receiver<StopSignal> stop,
                           core::Sender<StartResult> start_result, std::optional<std::string> device_name) {
  auto opened = open_meeting_mic_stream(std::move(samples), std::move(device_name));
  if (!opened) {
    log::error(kLogTarget, "Meeting IO thread error: {}", opened.error());
    (void)start_result.try_send(std::unexpected(opened.error()));
    return;
  }
  (void)start_result.try_send(opened->sample_rate);
  // Gives up the reply sender now instead of holding it for the whole capture; the thread then
  // sleeps in recv.
  start_result = core::Sender<StartResult>{};
  (void)stop.recv();
  opened->stream.reset();
  log::debug(kLogTarget, "IO thread exiting");
}

}  // namespace vellacor::managers::meeting
