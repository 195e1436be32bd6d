#pragma once
// Voice-activity detection on 30 ms frames of 16 kHz mono audio: the model
// step (`Vad`), a thresholded detector over it (`SileroVad`) and the smoother
// that turns per-frame decisions into the samples a recording keeps
// (`VadSmoother`).
#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vellacor::vad {

// Nothing (drop the frame) or the samples to append to the recording. The view
// belongs to the detector or to the caller's frame and stays valid until the
// next call on the same detector.
using FeedResult = std::expected<std::optional<std::span<const float>>, std::string>;

class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  virtual FeedResult feed_frame(std::span<const float> frame) = 0;
  virtual std::expected<bool, std::string> frame_is_speech(std::span<const float> frame) = 0;
  virtual void clear_state() = 0;
};

// One inference of the voice-activity model per frame, carrying the model's
// recurrent state (h, c) from frame to frame.
class Vad {
 public:
  static constexpr std::size_t kStateSize = 2 * 1 * 64;

  static std::expected<Vad, std::string> create(const std::filesystem::path& model_path, std::int64_t sample_rate);

  // The speech probability of the frame. The state advances only when the
  // whole step succeeds, so a failed step can be retried or skipped without
  // leaving h and c from different frames.
  std::expected<float, std::string> compute(std::span<const float> frame);

 private:
  Vad(Ort::Session session, Ort::MemoryInfo memory, std::int64_t sample_rate);

  Ort::Session session_;
  Ort::MemoryInfo memory_;
  std::array<float, kStateSize> h_{};
  std::array<float, kStateSize> c_{};
  std::array<std::int64_t, 1> sample_rate_{};
  std::vector<float> input_;
};

// Speech when the model's probability is strictly above `threshold`. The
// model's recurrent state is never reset: it runs on across recordings.
class SileroVad final : public SpeechDetector {
 public:
  static constexpr std::size_t kFrameSamples = 480;

  static std::expected<SileroVad, std::string> create(const std::filesystem::path& model_path, std::int64_t sample_rate,
                                                      float threshold);

  FeedResult feed_frame(std::span<const float> frame) override;
  std::expected<bool, std::string> frame_is_speech(std::span<const float> frame) override;
  void clear_state() override {}

 private:
  SileroVad(Vad vad, float threshold) : vad_(std::move(vad)), threshold_(threshold) {}
  std::expected<bool, std::string> classify(std::span<const float> frame);

  Vad vad_;
  float threshold_;
};

// Opens after `onset_frames` consecutive speech frames and then hands back a
// pre-roll of up to `prefill_frames` earlier frames with the current one; stays
// open for `hangover_frames` non-speech frames after the last speech frame.
// A frame is handed back at most once, even when a new onset follows soon after
// the gate closed and the pre-roll reaches back into the hangover. A frame the
// inner detector fails on counts as handed back with everything before it: its
// caller keeps such a frame whole.
class VadSmoother final : public SpeechDetector {
 public:
  VadSmoother(std::unique_ptr<SpeechDetector> inner, std::size_t prefill_frames, std::size_t hangover_frames,
              std::size_t onset_frames);

  FeedResult feed_frame(std::span<const float> frame) override;
  std::expected<bool, std::string> frame_is_speech(std::span<const float> frame) override;
  void clear_state() override;

 private:
  struct Slot {
    std::vector<float> samples;  // storage is reused as the ring turns
    bool handed_back = false;
  };
  Slot& slot(std::size_t age_from_oldest) { return ring_[(head_ + age_from_oldest) % ring_.size()]; }

  std::vector<Slot> ring_;  // prefill_frames + 1 slots, oldest at head_
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::vector<float> output_;
  std::unique_ptr<SpeechDetector> inner_;
  std::size_t prefill_frames_;
  std::size_t hangover_frames_;
  std::size_t onset_frames_;
  std::size_t hangover_counter_ = 0;
  std::size_t onset_counter_ = 0;
  bool in_speech_ = false;
};

}  // namespace vellacor::vad
