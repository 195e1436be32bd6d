/*
 * Runs the voice-activity model once on a silent frame through ONNX Runtime, checking that the
 * model loads, takes four inputs and scores silence below 0.3.
 */
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <vector>

TEST(OnnxRuntimeSmoke, SileroV4RunsOneFrame) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(1);
  opts.SetInterOpNumThreads(1);
  Ort::Session session(env, VELLACOR_RESOURCES_DIR "/models/silero_vad_v4.onnx", opts);
  ASSERT_EQ(session.GetInputCount(), 4u);

  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // 480 samples at 16000 Hz make one 30 ms frame.
  std::vector<float> frame(480, 0.0f);
  std::array<int64_t, 2> frame_shape{1, 480};
  int64_t sr = 16000;
  std::vector<float> h(2 * 64, 0.0f), c(2 * 64, 0.0f);
  std::array<int64_t, 3> state_shape{2, 1, 64};
  // The tensors borrow these buffers without copying, so frame, sr, h and c must outlive Run; a
  // null shape of rank 0 makes sr a scalar.
  std::array<Ort::Value, 4> inputs{
      Ort::Value::CreateTensor<float>(mem, frame.data(), frame.size(), frame_shape.data(), 2),
      Ort::Value::CreateTensor<int64_t>(mem, &sr, 1, nullptr, 0),
      Ort::Value::CreateTensor<float>(mem, h.data(), h.size(), state_shape.data(), 3),
      Ort::Value::CreateTensor<float>(mem, c.data(), c.size(), state_shape.data(), 3)};
  const char* in_names[] = {"input", "sr", "h", "c"};
  const char* out_names[] = {"output", "hn", "cn"};
  auto out = session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 4, out_names, 3);
  ASSERT_EQ(out.size(), 3u);
  float p = out[0].GetTensorData<float>()[0];
  EXPECT_GE(p, 0.0f);
  EXPECT_LT(p, 0.3f);  // silence is not speech
}
