/*
 * Picks the best class of each frame, then drops blanks and repeats to get token ids with the
 * frames they came from. The shape checks run first, so the loop can index the flat scores by
 * pointer alone.
 */
#include "speech_engines/sensevoice/decoder.hpp"

#include <fmt/format.h>

#include <limits>

namespace vellacor::speech_engines::sense_voice {

std::expected<CtcDecoding, SenseVoiceError> ctc_greedy_decode(const LogitsView& logits, std::size_t frames_to_read,
                                                              std::int32_t blank_id) {
  const auto [data, batch, frames, classes] = logits;
  if (batch != 1) {
    return std::unexpected(SenseVoiceError::shape(fmt::format("expected one batch entry in the logits, got {}", batch)));
  }
  if (data.size() != batch * frames * classes) {
    return std::unexpected(SenseVoiceError::shape(
        fmt::format("{} values do not fill the shape [{}, {}, {}]", data.size(), batch, frames, classes)));
  }
  if (frames_to_read > frames) {
    return std::unexpected(SenseVoiceError::shape(
        fmt::format("the logits have {} frames, fewer than the {} to decode", frames, frames_to_read)));
  }
  CtcDecoding out;
  std::int64_t previous = -1;
  for (std::size_t t = 0; t < frames_to_read; ++t) {
    const float* row = data.data() + t * classes;
    std::int64_t best = 0;
    float best_score = -std::numeric_limits<float>::infinity();
    for (std::size_t c = 0; c < classes; ++c) {
      // The strict comparison gives a tie to the lower class and never picks NaN; a row without a
      // winner leaves class 0.
      if (row[c] > best_score) {
        best_score = row[c];
        best = static_cast<std::int64_t>(c);
      }
    }
    if (best != blank_id && best != previous) {
      out.ids.push_back(best);
      out.frames.push_back(static_cast<std::uint32_t>(t));
    }
    // Blanks are remembered too: with blank 0, the best classes 5 5 0 5 emit 5 at frames 0 and 3.
    previous = best;
  }
  return out;
}

}  // namespace vellacor::speech_engines::sense_voice
