#pragma once
// The level meter of the recording overlay: 16 bar levels in 0..1 for the
// energy of the bands between 400 and 4000 Hz, measured on 512-sample windows
// of the device-rate microphone audio.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

struct kiss_fft_state;

namespace vellacor::desktop {
class App;
}

namespace vellacor::audio_toolkit {

class AudioVisualizer {
 public:
  static constexpr std::size_t kWindowSize = 512;
  static constexpr std::size_t kBands = 16;
  using Levels = std::array<float, kBands>;
  // FFT bin range [first, second) of each band, lowest band first.
  using BandTable = std::array<std::pair<unsigned, unsigned>, kBands>;

  explicit AudioVisualizer(std::uint32_t sample_rate);
  ~AudioVisualizer();
  AudioVisualizer(AudioVisualizer&& other) noexcept;
  AudioVisualizer& operator=(AudioVisualizer&& other) noexcept;
  AudioVisualizer(const AudioVisualizer&) = delete;
  AudioVisualizer& operator=(const AudioVisualizer&) = delete;

  // Levels once 512 samples have gathered, measured on the first 512 of them;
  // every pending sample is then dropped, so the bars follow the newest audio
  // instead of falling behind.
  std::optional<Levels> feed(std::span<const float> block);
  // Drops the pending samples.
  void reset() { pending_.clear(); }

  const BandTable& band_table() const { return bands_; }

 private:
  struct Complex {
    float r;
    float i;
  };

  std::array<float, kWindowSize> window_{};
  BandTable bands_{};
  std::vector<float> pending_;
  // Separate in and out buffers: an in-place transform would allocate a
  // scratch buffer on every call.
  std::vector<Complex> time_;
  std::vector<Complex> spectrum_;
  kiss_fft_state* fft_ = nullptr;
};

// Sends the levels as "mic-level" to the back-end listeners and to the page of
// the recording overlay, the one window that draws them; never waits for the
// main thread. A level that is not a finite number travels as null.
void emit_mic_levels(const desktop::App& app, std::span<const float> levels);

}  // namespace vellacor::audio_toolkit
