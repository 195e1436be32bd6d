// One 30 ms frame through SileroVad, beside the bare ONNX Runtime run of the
// same model on the same frame: the difference is our overhead per frame.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "vad/session.hpp"
#include "vad/vad.hpp"

namespace {

const char* const kModel = VELLACOR_RESOURCES_DIR "/models/silero_vad_v4.onnx";

// 480 samples at 16 kHz are 480 / 16000 = 0.03 s. The two amplitudes add up to at most 0.4, well
// inside the -1 to 1 range of float audio.
std::vector<float> test_frame() {
  std::vector<float> f(480);
  for (std::size_t i = 0; i < f.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    f[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                              0.1 * std::sin(2 * std::numbers::pi * 1330 * t));
  }
  return f;
}

void BM_SileroVadFrame(benchmark::State& state) {
  // Loading the model and building the frame happen before the loop, so the timing holds only the
  // per-frame call.
  auto vad = vellacor::vad::SileroVad::create(kModel, 16000, 0.3f);
  if (!vad) {
    state.SkipWithError(vad.error().c_str());
    return;
  }
  auto frame = test_frame();
  for (auto _ : state) {
    auto speech = vad->frame_is_speech(frame);
    benchmark::DoNotOptimize(speech);
  }
  // Adds a rate of frames per second to the time per frame.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SileroVadFrame)->Unit(benchmark::kMicrosecond);

void BM_BareOnnxRuntimeFrame(benchmark::State& state) {
  auto session = vellacor::vad::create_vad_session(kModel);
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  auto frame = test_frame();
  std::int64_t rate = 16000;
  // Each state buffer must hold exactly the product of state_shape: 2 * 1 * 64 = 128 floats.
  std::vector<float> h(128, 0.0f), c(128, 0.0f);
  const std::array<std::int64_t, 2> frame_shape{1, 480};
  const std::array<std::int64_t, 1> rate_shape{1};
  const std::array<std::int64_t, 3> state_shape{2, 1, 64};
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensors do not copy: they point into frame, rate, h and c, which must stay alive and
  // unresized until the last run.
  std::array<Ort::Value, 4> inputs{
      Ort::Value::CreateTensor<float>(mem, frame.data(), frame.size(), frame_shape.data(), 2),
      Ort::Value::CreateTensor<std::int64_t>(mem, &rate, 1, rate_shape.data(), 1),
      Ort::Value::CreateTensor<float>(mem, h.data(), h.size(), state_shape.data(), 3),
      Ort::Value::CreateTensor<float>(mem, c.data(), c.size(), state_shape.data(), 3)};
  // Names and tensors are paired by position, so this order must match that of inputs.
  const char* in_names[] = {"input", "sr", "h", "c"};
  const char* out_names[] = {"output", "hn", "cn"};
  for (auto _ : state) {
    // The new states hn and cn are requested, so the model computes them, but they are not copied
    // back into h and c: each run starts again from zero states. Failures are thrown as exceptions
    // by the C++ API.
    auto out = session->Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 4, out_names, 3);
    benchmark::DoNotOptimize(out[0].GetTensorData<float>()[0]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareOnnxRuntimeFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
