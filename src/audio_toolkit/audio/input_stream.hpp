#pragma once
// Choosing the capture configuration of a microphone and turning its blocks,
// in any accepted sample format and channel count, into mono f32 samples.
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "audio_toolkit/audio/host/host.hpp"

namespace vellacor::audio_toolkit {

inline constexpr std::uint32_t kPreferredCaptureRate = 16000;

// The first range containing 16 kHz, replaced only by a later one whose
// format ranks strictly higher (F32, then I16, then I32, then any other).
std::optional<host::SupportedInputConfig> pick_preferred_range(std::span<const host::SupportedInputConfig> ranges);

// The formats the data callback converts.
bool is_accepted_format(host::SampleFormat format);

// One sample to f32: the integer becomes its nearest f32 first, then it is
// scaled into -1..1.
template <typename T>
inline float sample_to_f32(T x) {
  if constexpr (std::is_same_v<T, float>) {
    return x;
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return static_cast<float>(x) / 32768.0f;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return static_cast<float>(x) / 2147483648.0f;
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    return static_cast<float>(x) / 128.0f;
  } else {
    static_assert(std::is_same_v<T, std::uint8_t>);
    return (static_cast<float>(x) - 128.0f) / 128.0f;
  }
}

// Replaces `mono` by the mono mix of an interleaved block: each complete
// group of `channels` samples becomes their sum (in channel order, from zero)
// divided by the channel count; an incomplete group at the end is ignored.
template <typename T>
void mix_to_mono(std::span<const T> block, std::uint16_t channels, std::vector<float>& mono) {
  mono.clear();
  if (channels <= 1) {
    for (T x : block) mono.push_back(sample_to_f32(x));
    return;
  }
  const float divisor = static_cast<float>(channels);
  const std::size_t groups = block.size() / channels;
  for (std::size_t g = 0; g < groups; ++g) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += sample_to_f32(block[g * channels + c]);
    mono.push_back(sum / divisor);
  }
}

}  // namespace vellacor::audio_toolkit
