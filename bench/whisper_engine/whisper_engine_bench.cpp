// Real-time factor of the Whisper engine on the tiny generated model, beside
// the bare whisper.cpp call on the same model and samples. The rtf counter is
// wall time per second of audio; our overhead is the difference of the two.
// The engine's argument 0 is its own choice of threads (from the cores the
// process may run on); run it under `taskset` or beside a loaded machine to
// see the choice against the fixed counts. load_1min is the machine's load.
#include <benchmark/benchmark.h>
#include <whisper.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "speech_engines/whisper/whisper_engine.hpp"

namespace se = vellacor::speech_engines;

namespace {

const char* const kModel = VELLACOR_FIXTURES_DIR "/bench_tiny_whisper.bin";
constexpr double kSeconds = 8.0;

const std::vector<float>& samples() {
  static const std::vector<float> s = [] {
    std::vector<float> v(static_cast<std::size_t>(kSeconds * 16000));
    for (std::size_t i = 0; i < v.size(); ++i) {
      const float t = static_cast<float>(i) / 16000.0f;
      v[i] = 0.2f * std::sin(2.0f * 3.14159f * 220.0f * t) * (0.5f + 0.5f * std::sin(3.0f * t));
    }
    return v;
  }();
  return s;
}

se::WhisperInferenceParams manager_params() {
  se::WhisperInferenceParams p;
  p.language = "en";
  return p;
}

void report(benchmark::State& state) {
  state.counters["rtf"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WhisperEngine(benchmark::State& state) {
  se::silence_whisper_logging();
  se::WhisperEngine engine(se::WhisperEngineOptions{.threads = static_cast<int>(state.range(0))});
  if (!engine.load_model(kModel)) {
    state.SkipWithError("cannot load the tiny model");
    return;
  }
  const auto params = manager_params();
  for (auto _ : state) {
    auto result = engine.transcribe(samples(), params);
    if (!result) state.SkipWithError("transcription failed");
    benchmark::DoNotOptimize(result);
  }
  report(state);
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}

void BM_BareWhisperCpp(benchmark::State& state) {
  se::silence_whisper_logging();
  auto cparams = whisper_context_default_params();
  cparams.flash_attn = false;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(kModel, cparams);
  whisper_state* st = ctx ? whisper_init_state(ctx) : nullptr;
  if (!st) {
    state.SkipWithError("cannot load the tiny model");
    return;
  }
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.beam_search.beam_size = 3;
  p.n_threads = static_cast<int>(state.range(0));
  p.language = "en";
  p.suppress_nst = true;
  p.no_speech_thold = 0.2f;
  p.print_progress = false;
  p.print_timestamps = false;
  for (auto _ : state) {
    if (whisper_full_with_state(ctx, st, p, samples().data(), static_cast<int>(samples().size())) != 0) {
      state.SkipWithError("transcription failed");
    }
    const int n = whisper_full_n_segments_from_state(st);
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(whisper_full_get_segment_text_from_state(st, i));
  }
  report(state);
  whisper_free_state(st);
  whisper_free(ctx);
}

}  // namespace

BENCHMARK(BM_WhisperEngine)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWhisperCpp)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
