/*
 * Keeps one speech model together with the path it came from, and turns its output into text with
 * timed sentences. A load replaces both, an unload clears both. Transcription needs a loaded
 * model: the samples go through it as a single recording, and its tokens and timestamps are
 * grouped into words and then into sentences.
 */
#include "speech_engines/parakeet/engine.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "speech_engines/parakeet/text.hpp"

namespace vellacor::speech_engines {

std::expected<void, ParakeetError> ParakeetEngine::load_model(const std::filesystem::path& dir) {
  auto model = ParakeetModel::load(dir);
  if (!model) return std::unexpected(std::move(model.error()));
  // Reset only now, so the old and the new model are both in memory during a swap.
  model_.reset();
  model_ = std::move(*model);
  loaded_path_ = dir;
  return {};
}

std::expected<TranscriptionResult, ParakeetFailure> ParakeetEngine::transcribe(std::span<const float> samples) {
  if (!model_) return std::unexpected(ParakeetFailure::text("Model not loaded. Call load_model() first."));
  const std::array<std::int64_t, 1> lengths{static_cast<std::int64_t>(samples.size())};
  auto results = model_->transcribe(samples, lengths);
  if (!results) return std::unexpected(ParakeetFailure(std::move(results.error())));
  // A batch of zero rows is a success for the model, but one row is needed here.
  if (results->empty()) {
    return std::unexpected(ParakeetFailure(ParakeetError::io(IoError{"InvalidData", "No transcription result returned"})));
  }
  auto& first = results->front();
  const auto words = parakeet::group_words(parakeet::timed_tokens(first.tokens, first.timestamps));
  std::vector<TimedSegment> segments;
  for (auto& sentence : parakeet::group_sentences(words)) {
    segments.push_back({sentence.start, sentence.end, std::move(sentence.text)});
  }
  return TranscriptionResult{std::move(first.text), std::move(segments)};
}

void ParakeetEngine::unload_model() {
  loaded_path_.reset();
  model_.reset();
}

}  // namespace vellacor::speech_engines
