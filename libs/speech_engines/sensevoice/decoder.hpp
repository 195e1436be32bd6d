#pragma once
// Greedy CTC decoding of the SenseVoice model's per-frame scores.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "speech_engines/sensevoice/error.hpp"

namespace vellacor::speech_engines::sense_voice {

// A [batch, frames, classes] array of scores.
struct LogitsView {
  std::span<const float> data;
  std::size_t batch = 0;
  std::size_t frames = 0;
  std::size_t classes = 0;
};

struct CtcDecoding {
  std::vector<std::int64_t> ids;
  std::vector<std::uint32_t> frames;  // the frame where each id was emitted
};

// Reads the first `frames_to_read` frames of the only batch entry; the best
// class of a frame is emitted unless it is the blank or the previous frame's
// best class. A batch other than 1, fewer frames than asked for or data that
// does not fill the shape is a Shape error.
std::expected<CtcDecoding, SenseVoiceError> ctc_greedy_decode(const LogitsView& logits, std::size_t frames_to_read,
                                                              std::int32_t blank_id);

}  // namespace vellacor::speech_engines::sense_voice
