/*
 * Opens a microphone as a running stream and delivers its blocks, mixed to mono f32, through a
 * channel. build_input_stream settles the configuration first, then picks the callback for that
 * sample format, then builds and starts the stream. From there the device drives the flow: each
 * block is mixed into a buffer taken from SpareBuffers and sent, and the consumer can give that
 * buffer back for a later block. Both sides touch the pool and the prompt flag from different
 * threads, so the first has a mutex and the second is atomic.
 */
#include "audio_toolkit/audio/input_stream.hpp"

#include <fmt/format.h>

#include "audio_toolkit/audio/recorder.hpp"
#include "core/log.hpp"

namespace vellacor::audio_toolkit {
namespace {

using host::SampleFormat;

// The higher number wins in pick_preferred_range. Formats outside the three named ones tie at 1,
// so between I24 and U8, for example, the listing order decides.
int rank(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return 4;
    case SampleFormat::I16: return 3;
    case SampleFormat::I32: return 2;
    default: return 1;
  }
}

// The data callback of one sample type: owns its sender.
template <typename T>
struct MonoForwarder {
  core::Sender<SampleBlock> sender;
  std::uint16_t channels;
  std::shared_ptr<SpareBuffers> spares;
  std::shared_ptr<const std::atomic<bool>> prompt;

  void operator()(const host::InputBlock& block) {
    // A buffer given back earlier still has its capacity, so a block of similar size needs no
    // allocation on the device thread. Without a pool each block allocates its own.
    std::vector<float> mono = spares ? spares->take() : std::vector<float>{};
    mix_to_mono<T>(block.as<T>(), channels, mono);
    // Unbounded: the device thread never waits on the worker.
    SampleBlock item{std::move(mono)};
    // With no flag at all, each block wakes the receiver. Relaxed order is enough because the flag
    // only selects the way of sending and publishes no other data.
    const bool wake = !prompt || prompt->load(std::memory_order_relaxed);
    if ((wake ? sender.try_send(std::move(item)) : sender.try_send_quietly(std::move(item))) != core::SendStatus::ok)
      log::error(kRecorderLogTarget, "Failed to send samples");
  }
};

host::InputCallback data_callback(SampleFormat format, core::Sender<SampleBlock> sender, std::uint16_t channels,
                                  std::shared_ptr<SpareBuffers> spares, std::shared_ptr<const std::atomic<bool>> prompt) {
  switch (format) {
    case SampleFormat::F32: return MonoForwarder<float>{std::move(sender), channels, std::move(spares), std::move(prompt)};
    case SampleFormat::I16:
      return MonoForwarder<std::int16_t>{std::move(sender), channels, std::move(spares), std::move(prompt)};
    case SampleFormat::I32:
      return MonoForwarder<std::int32_t>{std::move(sender), channels, std::move(spares), std::move(prompt)};
    case SampleFormat::I8: return MonoForwarder<std::int8_t>{std::move(sender), channels, std::move(spares), std::move(prompt)};
    case SampleFormat::U8:
      return MonoForwarder<std::uint8_t>{std::move(sender), channels, std::move(spares), std::move(prompt)};
    default: return {};
  }
}

}  // namespace

std::vector<float> SpareBuffers::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return {};
  std::vector<float> out = std::move(free_.back());
  free_.pop_back();
  return out;
}

void SpareBuffers::give(std::vector<float> buffer) {
  // A buffer without storage would take up one of the kKept places and save no allocation later.
  if (buffer.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (free_.size() < kKept) free_.push_back(std::move(buffer));
}

std::optional<host::SupportedInputConfig> pick_preferred_range(std::span<const host::SupportedInputConfig> ranges) {
  std::optional<host::SupportedInputConfig> kept;
  for (const auto& r : ranges) {
    // Both ends are inclusive: a range of 16000 to 16000 passes, one of 8000 to 15999 does not.
    if (r.min_rate > kPreferredCaptureRate || r.max_rate < kPreferredCaptureRate) continue;
    if (!kept || rank(r.format) > rank(kept->format)) kept = r;
  }
  return kept;
}

// Keep this list equal to the cases of data_callback: a format accepted here but missing there
// would give the device an empty callback.
bool is_accepted_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::I8:
    case SampleFormat::U8: return true;
    default: return false;
  }
}

std::expected<BuiltInputStream, std::string> MicRecorder::build_input_stream(
    host::Device& device, core::Sender<SampleBlock> sender, std::shared_ptr<SpareBuffers> spares,
    std::shared_ptr<const std::atomic<bool>> prompt) {
  auto ranges = device.supported_input_configs();
  if (!ranges) return std::unexpected("Failed to fetch preferred config: " + ranges.error());
  host::StreamConfig config;
  // The default is asked for only when no range contains the preferred rate. A kept range in an
  // unsupported format does not fall back to it but fails at the format check below.
  if (auto kept = pick_preferred_range(*ranges)) {
    config = {kept->channels, kPreferredCaptureRate, kept->format};
  } else {
    auto def = device.default_input_config();
    if (!def) return std::unexpected("Failed to fetch preferred config: " + def.error());
    config = *def;
  }

  auto name = device.name();
  log::info(kRecorderLogTarget, "Using device: {}\nSample rate: {}\nChannels: {}\nFormat: {}",
            name ? *name : "(" + name.error() + ")", config.sample_rate, config.channels, format_name(config.format));

  if (!is_accepted_format(config.format))
    return std::unexpected(fmt::format("Unsupported sample format: {}", format_name(config.format)));

  auto on_data = data_callback(config.format, std::move(sender), config.channels, std::move(spares), std::move(prompt));
  auto on_error = [](const std::string& error) { log::error(kRecorderLogTarget, "Stream error: {}", error); };
  auto stream = device.build_input_stream(config, std::move(on_data), on_error);
  if (!stream) return std::unexpected("Failed to build input stream: " + stream.error());
  if (auto played = (*stream)->play(); !played) return std::unexpected("Failed to start microphone stream: " + played.error());
  // The rate travels with the stream because it differs from 16000 when the default was used, and
  // MicRecorder::open creates its resampler from it.
  return BuiltInputStream{std::move(*stream), config.sample_rate};
}

}  // namespace vellacor::audio_toolkit
