/*
 * Scores each audio frame with a recurrent model, compares the score with a threshold, and gates
 * the frames so that short gaps and speech onsets are kept. Vad::compute passes the frame, the
 * sample rate and the saved state to ONNX Runtime and stores the new state for the next call.
 * SileroVad checks the frame length and turns the score into a decision; VadSmoother asks its
 * inner detector once per frame and picks the samples to return from a ring of recent frames.
 * Frames must arrive in order, since both the model state and the gate's counters carry over.
 * Failures travel up as error strings.
 */
#include "vad/vad.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vad/session.hpp"

namespace vellacor::vad {
namespace {

// The product, 2 * 1 * 64 = 128, must equal Vad::kStateSize, the length of the buffers these
// dimensions describe.
constexpr std::array<std::int64_t, 3> kStateShape{2, 1, 64};
// Names and values are paired by position, so this order must match the `inputs` array in compute.
constexpr std::array<const char*, 4> kInputNames{"input", "sr", "h", "c"};
// compute reads the results by index: 0 is the probability, 1 and 2 are the new states.
constexpr std::array<const char*, 3> kOutputNames{"output", "hn", "cn"};

// The f32 data of one output, or why it cannot be used.
std::expected<std::span<const float>, std::string> float_output(const Ort::Value& value, const char* name) {
  if (!value.IsTensor()) return std::unexpected(fmt::format("output \"{}\" is not a tensor", name));
  auto info = value.GetTensorTypeAndShapeInfo();
  // Has to come before GetTensorData<float>, which reinterprets the buffer and converts nothing.
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return std::unexpected(
        fmt::format("output \"{}\" is not f32 (element type {})", name, static_cast<int>(info.GetElementType())));
  }
  // The span points into memory owned by `value`, so it must not outlive that Ort::Value.
  return std::span<const float>(value.GetTensorData<float>(), info.GetElementCount());
}

std::expected<std::span<const float>, std::string> state_output(const Ort::Value& value, const char* name) {
  auto data = float_output(value, name);
  // compute copies the whole span into a fixed array of kStateSize floats; a longer one would
  // write past its end and a shorter one would leave old values behind. An error from float_output
  // passes through unchanged.
  if (data && data->size() != Vad::kStateSize) {
    return std::unexpected(
        fmt::format("output \"{}\" has {} elements, expected {}", name, data->size(), Vad::kStateSize));
  }
  return data;
}

}  // namespace

// ---------------------------------------------------------------- Vad ------

Vad::Vad(Ort::Session session, Ort::MemoryInfo memory, std::int64_t sample_rate)
    : session_(std::move(session)), memory_(std::move(memory)), sample_rate_{sample_rate} {}

std::expected<Vad, std::string> Vad::create(const std::filesystem::path& model_path, std::int64_t sample_rate) {
  auto session = create_vad_session(model_path);
  if (!session) return std::unexpected(session.error());
  try {
    // Describes ordinary CPU memory. It is kept in the object because each compute call needs it
    // to wrap its buffers as tensors.
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    return Vad(std::move(*session), std::move(memory), sample_rate);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<float, std::string> Vad::compute(std::span<const float> frame) {
  try {
    // CreateTensor wants a mutable pointer and the caller's frame is const, hence the copy. Using
    // a member lets later frames reuse the allocation.
    input_.assign(frame.begin(), frame.end());
    const std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(input_.size())};
    const std::array<std::int64_t, 1> sr_shape{1};
    const OrtMemoryInfo* mem = memory_;
    // These tensors borrow the member buffers without copying them, so none of the buffers may be
    // resized or changed until Run has returned.
    std::array<Ort::Value, 4> inputs{
        Ort::Value::CreateTensor<float>(mem, input_.data(), input_.size(), input_shape.data(), input_shape.size()),
        Ort::Value::CreateTensor<std::int64_t>(mem, sample_rate_.data(), sample_rate_.size(), sr_shape.data(),
                                               sr_shape.size()),
        Ort::Value::CreateTensor<float>(mem, h_.data(), h_.size(), kStateShape.data(), kStateShape.size()),
        Ort::Value::CreateTensor<float>(mem, c_.data(), c_.size(), kStateShape.data(), kStateShape.size())};
    // The runtime allocates the outputs itself, so h_ and c_ still hold the previous state while
    // the results are checked below.
    auto outputs = session_.Run(Ort::RunOptions{nullptr}, kInputNames.data(), inputs.data(), inputs.size(),
                                kOutputNames.data(), kOutputNames.size());
    if (outputs.size() != kOutputNames.size()) {
      return std::unexpected(
          fmt::format("model returned {} outputs, expected {}", outputs.size(), kOutputNames.size()));
    }
    auto hn = state_output(outputs[1], "hn");
    if (!hn) return std::unexpected(hn.error());
    auto cn = state_output(outputs[2], "cn");
    if (!cn) return std::unexpected(cn.error());
    auto probability = float_output(outputs[0], "output");
    if (!probability) return std::unexpected(probability.error());
    // front() on an empty span is undefined.
    if (probability->empty()) return std::unexpected(std::string("output \"output\" is empty"));
    // Both states advance together, and only once every output is usable.
    std::ranges::copy(*hn, h_.begin());
    std::ranges::copy(*cn, c_.begin());
    return probability->front();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// ---------------------------------------------------------- SileroVad ------

std::expected<SileroVad, std::string> SileroVad::create(const std::filesystem::path& model_path,
                                                        std::int64_t sample_rate, float threshold) {
  auto vad = Vad::create(model_path, sample_rate);
  if (!vad) return std::unexpected("Failed to create VAD: " + vad.error());
  return SileroVad(std::move(*vad), threshold);
}

std::expected<bool, std::string> SileroVad::classify(std::span<const float> frame) {
  // Checked before the model runs, so a frame of the wrong length leaves the recurrent state as it
  // was.
  if (frame.size() != kFrameSamples) {
    return std::unexpected(fmt::format("expected {} samples, got {}", kFrameSamples, frame.size()));
  }
  auto probability = vad_.compute(frame);
  if (!probability) return std::unexpected("Silero VAD error: " + probability.error());
  // NaN compares false, so an unusable probability is never speech.
  return *probability > threshold_;
}

FeedResult SileroVad::feed_frame(std::span<const float> frame) {
  auto speech = classify(frame);
  if (!speech) return std::unexpected(std::move(speech.error()));
  // The view is the caller's own frame, so it lasts only as long as those samples do.
  if (*speech) return frame;
  return std::nullopt;
}

std::expected<bool, std::string> SileroVad::frame_is_speech(std::span<const float> frame) { return classify(frame); }

// -------------------------------------------------------- VadSmoother ------

VadSmoother::VadSmoother(std::unique_ptr<SpeechDetector> inner, std::size_t prefill_frames, std::size_t hangover_frames,
                         std::size_t onset_frames)
    : ring_(prefill_frames + 1),
      inner_(std::move(inner)),
      prefill_frames_(prefill_frames),
      hangover_frames_(hangover_frames),
      onset_frames_(onset_frames) {}

FeedResult VadSmoother::feed_frame(std::span<const float> frame) {
  // When the ring is full the oldest slot is given up: with 16 slots and head_ at 15, head_ wraps
  // to 0 and count_ drops to 15. The new frame then takes position 15, the slot just freed. As the
  // ring has one slot more than the pre-roll, a pre-roll of 0 still leaves room for the current
  // frame.
  if (count_ == ring_.size()) {
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  Slot& newest = slot(count_++);
  // Copied before it is judged, because a later onset may need these samples when the caller's
  // buffer is gone. The flag must be reset, as the slot may still carry it from an older frame.
  newest.samples.assign(frame.begin(), frame.end());
  newest.handed_back = false;

  auto speech = inner_->frame_is_speech(frame);
  if (!speech) {
    // The recorder keeps a frame that could not be judged whole, so it is in
    // the recording already; no later pre-roll may hand back it or anything
    // older, which would put audio into the recording twice or out of order.
    for (std::size_t i = 0; i < count_; ++i) slot(i).handed_back = true;
    // The gate and both counters stay as they were, so speech, error, speech still opens an onset
    // of 2.
    return std::unexpected(std::move(speech.error()));
  }

  if (!in_speech_) {
    if (!*speech) {
      // One non-speech frame starts the count again, so only consecutive speech opens the gate.
      onset_counter_ = 0;
      return std::nullopt;
    }
    // With an onset of 2, the first speech frame gives 1 < 2 and is held back, and the second
    // opens. An onset of 0 acts like 1.
    if (++onset_counter_ < onset_frames_) return std::nullopt;
    in_speech_ = true;
    hangover_counter_ = hangover_frames_;
    onset_counter_ = 0;
    // The pre-roll may reach back into the hangover of the previous speech;
    // those frames are already in the recording.
    output_.clear();
    for (std::size_t i = 0; i < count_; ++i) {
      Slot& s = slot(i);
      // Slots already handed back are always the oldest ones, so what remains is an unbroken run
      // in time order that ends with the current frame.
      if (s.handed_back) continue;
      output_.insert(output_.end(), s.samples.begin(), s.samples.end());
      s.handed_back = true;
    }
    return std::span<const float>(output_);
  }

  if (*speech) {
    hangover_counter_ = hangover_frames_;
  } else if (hangover_counter_ > 0) {
    // With a hangover of 15, fifteen non-speech frames bring the counter to 0 and are still
    // returned; the sixteenth finds 0 and closes the gate.
    --hangover_counter_;
  } else {
    // The closing frame stays unmarked, so the next pre-roll can still include it.
    in_speech_ = false;
    return std::nullopt;
  }
  // Without this mark, an onset soon after closing would return the frame a second time.
  newest.handed_back = true;
  return frame;
}

std::expected<bool, std::string> VadSmoother::frame_is_speech(std::span<const float> frame) {
  // True means samples were kept, not that this frame was speech: hangover frames give true and
  // the first onset frame gives false. Since it advances the gate, call either this or feed_frame
  // for a given frame, not both.
  auto kept = feed_frame(frame);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return kept->has_value();
}

// Forgets buffered audio and gate progress but leaves inner_ alone, so a model's recurrent state
// runs on into the next recording.
void VadSmoother::clear_state() {
  for (Slot& s : ring_) {
    s.samples = {};
    s.handed_back = false;
  }
  head_ = 0;
  count_ = 0;
  output_.clear();
  hangover_counter_ = 0;
  onset_counter_ = 0;
  in_speech_ = false;
}

}  // namespace vellacor::vad
