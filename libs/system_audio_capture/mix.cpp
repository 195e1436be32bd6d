/*
 * Averages the channels of each interleaved frame into one float; the byte width alone picks how a
 * sample is decoded, and a width with no branch leaves the zero-filled output untouched.
 */
#include "system_audio_capture/mix.hpp"

#include <cstring>

namespace vellacor::system_audio {

std::vector<float> mix_to_mono(const void* data, std::size_t bytes, int channels, int bytes_per_sample) {
  if (channels <= 0 || bytes_per_sample <= 0) return {};
  const auto ch = static_cast<std::size_t>(channels);
  const auto width = static_cast<std::size_t>(bytes_per_sample);
  // Integer division drops a partial last frame: 6 bytes of mono 4-byte samples give 1 frame, and
  // the last 2 bytes are never read.
  const std::size_t frames = bytes / (ch * width);
  std::vector<float> out(frames, 0.0f);
  const auto* p = static_cast<const unsigned char*>(data);
  if (width == 2) {
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (std::size_t j = 0; j < ch; ++j) {
        std::int16_t v;
        std::memcpy(&v, p + (i * ch + j) * 2, 2);  // the block need not be aligned
        sum += static_cast<float>(v) / 32767.0f;
      }
      out[i] = sum / static_cast<float>(ch);
    }
  } else if (width == 4) {
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (std::size_t j = 0; j < ch; ++j) {
        float v;
        std::memcpy(&v, p + (i * ch + j) * 4, 4);
        sum += v;
      }
      out[i] = sum / static_cast<float>(ch);
    }
  }
  return out;
}

}  // namespace vellacor::system_audio
