#pragma once
// Device-rate mono audio to 30 ms frames (480 samples) at 16000 Hz.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct soxr;

namespace vellacor::audio_toolkit {

class ChunkResampler {
 public:
  static constexpr std::uint32_t kOutputRate = 16000;
  static constexpr std::size_t kInputChunk = 1024;
  static constexpr std::size_t kFrameSize = 480;

  // A device at exactly 16000 Hz bypasses the resampler: its samples are cut
  // into frames as they are.
  static std::expected<ChunkResampler, std::string> create(std::uint32_t input_rate);

  // Calls on_frame(std::span<const float>) for every 480-sample frame that
  // becomes ready, in order. The view is valid during the call only.
  template <typename OnFrame>
  void push(std::span<const float> samples, OnFrame&& on_frame);

  // Emits everything still buffered, the last frame padded with zeros, and
  // leaves the resampler ready for a fresh signal.
  template <typename OnFrame>
  void finish(OnFrame&& on_frame);

  bool bypassed() const { return !soxr_; }

 private:
  struct SoxrDeleter {
    void operator()(soxr* s) const;
  };
  ChunkResampler() = default;

  // The resampler's output for `chunk`; empty when it failed (the chunk is
  // dropped) or has nothing ready yet.
  std::span<const float> resample(std::span<const float> chunk);
  // The output still held back by the resampler's latency, after which it
  // starts over.
  std::span<const float> drain();
  template <typename OnFrame>
  void frame(std::span<const float> samples, OnFrame& on_frame);

  std::unique_ptr<soxr, SoxrDeleter> soxr_;
  std::vector<float> input_;
  std::vector<float> pending_;
  std::vector<float> output_;
};

template <typename OnFrame>
void ChunkResampler::frame(std::span<const float> samples, OnFrame& on_frame) {
  while (!samples.empty()) {
    const std::size_t take = std::min(kFrameSize - pending_.size(), samples.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (pending_.size() == kFrameSize) {
      on_frame(std::span<const float>(pending_));
      pending_.clear();
    }
  }
}

template <typename OnFrame>
void ChunkResampler::push(std::span<const float> samples, OnFrame&& on_frame) {
  if (!soxr_) {
    frame(samples, on_frame);
    return;
  }
  while (!samples.empty()) {
    const std::size_t take = std::min(kInputChunk - input_.size(), samples.size());
    input_.insert(input_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (input_.size() == kInputChunk) {
      auto out = resample(input_);
      input_.clear();
      frame(out, on_frame);
    }
  }
}

template <typename OnFrame>
void ChunkResampler::finish(OnFrame&& on_frame) {
  if (soxr_) {
    // The partial chunk goes in as it is: the drain below flushes it, so
    // padding it would only append silence to the recording.
    if (!input_.empty()) {
      auto out = resample(input_);
      input_.clear();
      frame(out, on_frame);
    }
    frame(drain(), on_frame);
  }
  if (!pending_.empty()) {
    pending_.resize(kFrameSize, 0.0f);
    on_frame(std::span<const float>(pending_));
    pending_.clear();
  }
}

}  // namespace vellacor::audio_toolkit
