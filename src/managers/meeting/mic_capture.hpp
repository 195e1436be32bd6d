#pragma once
// The microphone source of a meeting: a thread of its own keeps one input
// stream running and pushes every device block, mixed to mono at the stream's
// own rate, into the source's sample channel.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio_toolkit/audio/host/host.hpp"
#include "core/channel.hpp"
#include "managers/meeting/sources.hpp"

namespace vellacor::managers::meeting {

struct MicStream {
  std::unique_ptr<audio_toolkit::host::Stream> stream;
  std::uint32_t sample_rate = 0;
};

// The thread body: sends exactly one start result; after success it captures
// until the stop channel closes (or a stop arrives), then releases the stream.
void meeting_mic_io_thread(core::Sender<SampleBuffer> samples, core::Receiver<StopSignal> stop,
                           core::Sender<StartResult> start_result, std::optional<std::string> device_name);

// The named input device (the default one when the name is unset or matches
// nothing) at 16000 Hz when it offers it, else at its default configuration;
// started. On failure the sample sender has been released.
std::expected<MicStream, std::string> open_meeting_mic_stream(core::Sender<SampleBuffer> samples,
                                                              std::optional<std::string> device_name);

// One block mixed to mono: frames of `channels` samples (the last one may be
// short, still divided by `channels`), each sample scaled to -1..1.
SampleBuffer meeting_mic_mix(const audio_toolkit::host::InputBlock& block, std::uint16_t channels);

// Offers the block's buffer without waiting; a full or closed channel drops it.
void meeting_mic_data_callback(const core::Sender<SampleBuffer>& samples,
                               const audio_toolkit::host::InputBlock& block, std::uint16_t channels);
void meeting_mic_error_callback(const std::string& error);

}  // namespace vellacor::managers::meeting
