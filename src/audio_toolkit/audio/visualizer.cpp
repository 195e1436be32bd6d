#include "audio_toolkit/audio/visualizer.hpp"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "desktop/app.hpp"

namespace vellacor::audio_toolkit {
namespace {

static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(float), "kissfft must be built for float samples");

constexpr unsigned kMaxBin = AudioVisualizer::kWindowSize / 2;

}  // namespace

AudioVisualizer::AudioVisualizer(std::uint32_t sample_rate) : time_(kWindowSize), spectrum_(kWindowSize) {
  // Periodic Hann window, computed exactly so in f32 for reproducible levels.
  for (std::size_t i = 0; i < kWindowSize; ++i) {
    const float angle = (static_cast<float>(i) * 6.2831855f) * 0.001953125f;
    window_[i] = 0.5f * (1.0f - std::cos(angle));
  }

  // Band edges grow with the square of the band number: narrow bands at the
  // low end where speech has most of its detail.
  const float rate = static_cast<float>(sample_rate);
  const float low = std::min(rate / 2.0f, 400.0f);
  const float high = std::min(rate / 2.0f, 4000.0f);
  auto edge = [&](std::size_t x) {
    const float t = static_cast<float>(x) / 16.0f;
    return static_cast<unsigned>((low + (high - low) * (t * t)) * 512.0f / rate);
  };
  for (std::size_t b = 0; b < kBands; ++b) {
    unsigned start = edge(b);
    unsigned end = edge(b + 1);
    if (end <= start) end = start + 1;
    bands_[b] = {std::min(start, kMaxBin), std::min(end, kMaxBin)};
  }

  pending_.reserve(2 * kWindowSize);
  fft_ = kiss_fft_alloc(static_cast<int>(kWindowSize), 0, nullptr, nullptr);
  if (fft_ == nullptr) throw std::bad_alloc();
}

AudioVisualizer::~AudioVisualizer() { kiss_fft_free(fft_); }

AudioVisualizer::AudioVisualizer(AudioVisualizer&& other) noexcept
    : window_(other.window_),
      bands_(other.bands_),
      pending_(std::move(other.pending_)),
      time_(std::move(other.time_)),
      spectrum_(std::move(other.spectrum_)),
      fft_(std::exchange(other.fft_, nullptr)) {}

AudioVisualizer& AudioVisualizer::operator=(AudioVisualizer&& other) noexcept {
  if (this != &other) {
    kiss_fft_free(fft_);
    window_ = other.window_;
    bands_ = other.bands_;
    pending_ = std::move(other.pending_);
    time_ = std::move(other.time_);
    spectrum_ = std::move(other.spectrum_);
    fft_ = std::exchange(other.fft_, nullptr);
  }
  return *this;
}

std::optional<AudioVisualizer::Levels> AudioVisualizer::feed(std::span<const float> block) {
  pending_.insert(pending_.end(), block.begin(), block.end());
  if (pending_.size() < kWindowSize) return std::nullopt;

  float sum = 0.0f;
  for (std::size_t i = 0; i < kWindowSize; ++i) sum += pending_[i];
  const float mean = sum / static_cast<float>(kWindowSize);
  for (std::size_t i = 0; i < kWindowSize; ++i) time_[i] = {(pending_[i] - mean) * window_[i], 0.0f};
  kiss_fft(fft_, reinterpret_cast<const kiss_fft_cpx*>(time_.data()),
           reinterpret_cast<kiss_fft_cpx*>(spectrum_.data()));

  Levels levels{};
  for (std::size_t b = 0; b < kBands; ++b) {
    const auto [start, end] = bands_[b];
    if (!(start < end && end <= kMaxBin)) continue;
    float power = 0.0f;
    for (unsigned k = start; k < end; ++k) {
      const float magnitude = std::hypot(spectrum_[k].r, spectrum_[k].i);
      power += magnitude * magnitude;
    }
    const float average = power / static_cast<float>(end - start);
    const float db = average <= 1e-12f ? -80.0f : 20.0f * std::log10(std::sqrt(average) / 512.0f);
    const float v = std::clamp((db + 55.0f) / 47.0f, 0.0f, 1.0f);
    // Lifts quiet bands so that ordinary speech moves the bars visibly.
    levels[b] = std::clamp(std::pow(v * 1.3f, 0.7f), 0.0f, 1.0f);
  }
  for (std::size_t i = 1; i + 1 < kBands; ++i) {
    levels[i] = (levels[i] * 0.7f + levels[i - 1] * 0.15f) + levels[i + 1] * 0.15f;
  }

  pending_.clear();
  return levels;
}

void emit_mic_levels(const desktop::App& app, std::span<const float> levels) {
  desktop::Json payload = desktop::Json::array();
  for (float level : levels) {
    if (std::isfinite(level)) {
      payload.push_back(level);
    } else {
      payload.push_back(nullptr);
    }
  }
  // Only the overlay draws levels. No window look-up first: that would wait
  // for the main thread on every meter frame, and an event for a window that
  // does not exist reaches no page anyway.
  app.emit_to_listeners("mic-level", payload);
  app.emit_to("recording_overlay", "mic-level", payload);
}

}  // namespace vellacor::audio_toolkit
