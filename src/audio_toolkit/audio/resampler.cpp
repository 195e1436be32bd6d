#include "audio_toolkit/audio/resampler.hpp"

#include <fmt/format.h>
#include <soxr.h>

namespace vellacor::audio_toolkit {
namespace {

// Output room per call; grown when a burst needs more (soxr hands its output
// over in blocks, so one chunk can bring several chunks' worth).
constexpr std::size_t kOutputRoom = 4096;

}  // namespace

void ChunkResampler::SoxrDeleter::operator()(soxr* s) const { soxr_delete(s); }

std::expected<ChunkResampler, std::string> ChunkResampler::create(std::uint32_t input_rate) {
  ChunkResampler r;
  r.pending_.reserve(kFrameSize);
  if (input_rate == kOutputRate) return r;
  if (input_rate == 0) return std::unexpected(std::string("Failed to create resampler: input rate is 0 Hz"));

  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: the recorder worker already runs beside the audio thread.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t s = soxr_create(static_cast<double>(input_rate), static_cast<double>(kOutputRate), 1, &error, &io, &quality,
                         &runtime);
  if (error != nullptr || s == nullptr) {
    if (s != nullptr) soxr_delete(s);
    return std::unexpected(fmt::format("Failed to create resampler: {}", error != nullptr ? error : "unknown error"));
  }
  r.soxr_.reset(s);
  r.input_.reserve(kInputChunk);
  r.output_.resize(kOutputRoom);
  return r;
}

std::span<const float> ChunkResampler::resample(std::span<const float> chunk) {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  for (;;) {
    if (output_.size() - produced < kOutputRoom / 2) output_.resize(output_.size() + kOutputRoom);
    std::size_t in_done = 0;
    std::size_t out_done = 0;
    const soxr_error_t error = soxr_process(soxr_.get(), chunk.data() + consumed, chunk.size() - consumed, &in_done,
                                            output_.data() + produced, output_.size() - produced, &out_done);
    if (error != nullptr) return {};
    consumed += in_done;
    produced += out_done;
    // Done once all input is in and the output did not fill the room given.
    if (consumed == chunk.size() && produced < output_.size()) break;
  }
  return {output_.data(), produced};
}

std::span<const float> ChunkResampler::drain() {
  std::size_t produced = 0;
  for (;;) {
    if (output_.size() - produced < kOutputRoom / 2) output_.resize(output_.size() + kOutputRoom);
    std::size_t in_done = 0;
    std::size_t out_done = 0;
    // No input tells soxr that the signal has ended: it flushes its filter.
    const soxr_error_t error = soxr_process(soxr_.get(), nullptr, 0, &in_done, output_.data() + produced,
                                            output_.size() - produced, &out_done);
    if (error != nullptr) break;
    produced += out_done;
    if (out_done == 0) break;
  }
  soxr_clear(soxr_.get());
  return {output_.data(), produced};
}

}  // namespace vellacor::audio_toolkit
