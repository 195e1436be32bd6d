#pragma once
// The system-audio source of a meeting: the capture module's C callback
// copies every block into the current source's sample channel, held in one
// process-wide slot; the input thread keeps the capture running until the
// source is stopped.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "managers/meeting/sources.hpp"

namespace vellacor::managers::meeting {

// The capture delivers mono floats at this rate, used as they come.
inline constexpr std::uint32_t kSystemAudioRate = 16000;

// Puts `samples` in the slot (dropping a sender it held) and starts the
// capture of `device`'s monitor (none: the default output device); on failure
// the slot is left empty.
std::expected<void, std::string> start_system_audio_capture(core::Sender<SampleBuffer> samples,
                                                           const std::optional<std::string>& device = std::nullopt);
// Stops the capture, then empties the slot, which closes the channel.
void stop_system_audio_capture();

extern "C" void system_audio_sample_callback(const float* samples, std::int64_t count);

// Waits for the stop channel to close (or a stop to arrive), then stops the
// capture.
void meeting_system_audio_io_thread(core::Receiver<StopSignal> stop);

// "system_audio_start failed (code N): T", T being the module's last error
// (nothing when null), made valid UTF-8.
std::string system_audio_start_failure(std::int32_t code, const char* last_error);

}  // namespace vellacor::managers::meeting
