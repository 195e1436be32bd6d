// The level meter and the chunk resampler on device-rate mono audio, in
// samples per second. core_pct_48k is the share of one core that a 48 kHz
// microphone (mixed to mono before this stage) costs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio_toolkit/audio/resampler.hpp"
#include "audio_toolkit/audio/visualizer.hpp"

namespace {

using vellacor::audio_toolkit::AudioVisualizer;
using vellacor::audio_toolkit::ChunkResampler;

std::vector<float> audio(std::size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 310.0 * static_cast<double>(i) / 48000.0)) +
             noise(rng);
  }
  return out;
}

void report(benchmark::State& state, std::size_t samples_per_iteration) {
  const double samples = static_cast<double>(state.iterations() * samples_per_iteration);
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
  // time / (samples / (48000 * 100)) = percent of one core at 48 kHz.
  state.counters["core_pct_48k"] =
      benchmark::Counter(samples / 4.8e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Argument: the device block size in samples.
void BM_Meter(benchmark::State& state) {
  const auto block = static_cast<std::size_t>(state.range(0));
  auto input = audio(block);
  AudioVisualizer meter(48000);
  for (auto _ : state) {
    auto levels = meter.feed(input);
    benchmark::DoNotOptimize(levels);
  }
  report(state, block);
}
BENCHMARK(BM_Meter)->Arg(480)->Arg(1024);

void BM_Resampler(benchmark::State& state) {
  const auto block = static_cast<std::size_t>(state.range(0));
  auto input = audio(block);
  auto resampler = ChunkResampler::create(48000);
  std::size_t frames = 0;
  for (auto _ : state) {
    resampler->push(input, [&](std::span<const float>) { ++frames; });
  }
  benchmark::DoNotOptimize(frames);
  report(state, block);
}
BENCHMARK(BM_Resampler)->Arg(480)->Arg(1024);

void BM_MeterAndResampler(benchmark::State& state) {
  const auto block = static_cast<std::size_t>(state.range(0));
  auto input = audio(block);
  AudioVisualizer meter(48000);
  auto resampler = ChunkResampler::create(48000);
  std::size_t frames = 0;
  for (auto _ : state) {
    auto levels = meter.feed(input);
    benchmark::DoNotOptimize(levels);
    resampler->push(input, [&](std::span<const float>) { ++frames; });
  }
  benchmark::DoNotOptimize(frames);
  report(state, block);
}
BENCHMARK(BM_MeterAndResampler)->Arg(480)->Arg(1024);

}  // namespace
