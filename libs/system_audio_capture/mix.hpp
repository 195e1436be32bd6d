#pragma once
// Interleaved sound-server blocks mixed down to mono floats.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vellacor::system_audio {

// One value per whole frame of `bytes`; 16-bit samples are scaled by
// 1/32767, 32-bit ones read as floats, any other width gives silence of the
// right length. A format that cannot hold a frame (no channels, no bytes per
// sample) gives nothing.
std::vector<float> mix_to_mono(const void* data, std::size_t bytes, int channels, int bytes_per_sample);

}  // namespace vellacor::system_audio
