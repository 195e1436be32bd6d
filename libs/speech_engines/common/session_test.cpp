/*
 * Runs the session helpers against a real voice-activity model and against unusable files. The
 * cases show that each recipe yields a session that can run, and that failures while opening or
 * running arrive as error values with a code and a message. `run_silero_once` feeds one frame of
 * silence with zeroed state, and may throw, so its caller wraps it in `ort_call`.
 */
#include "speech_engines/common/session.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <vector>

namespace se = vellacor::speech_engines;
namespace fs = std::filesystem;

namespace {
const fs::path kSilero = VELLACOR_RESOURCES_DIR "/models/silero_vad_v4.onnx";

float run_silero_once(Ort::Session& session) {
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // 480 samples at 16000 Hz make a 30 ms frame.
  std::vector<float> frame(480, 0.0f);
  std::array<int64_t, 2> frame_shape{1, 480};
  int64_t sr = 16000;
  std::vector<float> h(2 * 64, 0.0f), c(2 * 64, 0.0f);
  std::array<int64_t, 3> state_shape{2, 1, 64};
  // These tensors refer to the buffers above without copying them, so the buffers must live until
  // `Run` returns. The sample rate is passed as a scalar: no shape and rank 0.
  std::array<Ort::Value, 4> inputs{
      Ort::Value::CreateTensor<float>(mem, frame.data(), frame.size(), frame_shape.data(), 2),
      Ort::Value::CreateTensor<int64_t>(mem, &sr, 1, nullptr, 0),
      Ort::Value::CreateTensor<float>(mem, h.data(), h.size(), state_shape.data(), 3),
      Ort::Value::CreateTensor<float>(mem, c.data(), c.size(), state_shape.data(), 3)};
  // Names and tensors are matched by position, so this order must follow `inputs`.
  const char* in_names[] = {"input", "sr", "h", "c"};
  const char* out_names[] = {"output", "hn", "cn"};
  auto out = session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 4, out_names, 3);
  return out[0].GetTensorData<float>()[0];
}
}  // namespace

TEST(OpenEngineSession, OpensARealModelForEveryRecipe) {
  for (const auto& recipe : {se::SessionRecipe{}, se::SessionRecipe{.parallel = false, .intra_op_threads = 1}}) {
    auto session = se::open_engine_session(kSilero, recipe);
    ASSERT_TRUE(session.has_value()) << session.error().message;
    EXPECT_EQ(session->GetInputCount(), 4u);
    EXPECT_EQ(session->GetOutputCount(), 3u);
    auto p = se::ort_call([&] { return run_silero_once(*session); });
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_GE(*p, 0.0f);
    // The input is silence, so the speech score has to stay low.
    EXPECT_LT(*p, 0.3f);
  }
}

TEST(OpenEngineSession, UnreadableModelsBecomeErrorValues) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("vellacor-session-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // model is opened.
  std::ofstream(dir / "garbage.onnx") << "this is not a protobuf";
  std::ofstream(dir / "empty.onnx");
  // The last path is the directory itself, which exists but cannot be read as a model.
  for (const auto& path : {dir / "missing.onnx", dir / "garbage.onnx", dir / "empty.onnx", dir}) {
    auto session = se::open_engine_session(path);
    ASSERT_FALSE(session.has_value()) << path;
    EXPECT_NE(session.error().code, ORT_OK) << path;
    EXPECT_FALSE(session.error().message.empty()) << path;
    const auto error = se::EngineError::ort(session.error());
    EXPECT_EQ(error.display(), "ORT error: " + session.error().message);
  }
  fs::remove_all(dir);
}

TEST(OrtCall, TurnsRunFailuresIntoErrorValues) {
  auto session = se::open_engine_session(kSilero);
  ASSERT_TRUE(session.has_value());
  // A run with an input name the graph does not have throws inside ONNX Runtime.
  auto result = se::ort_call([&] {
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    float x = 0.0f;
    int64_t shape = 1;
    auto value = Ort::Value::CreateTensor<float>(mem, &x, 1, &shape, 1);
    const char* in_names[] = {"no_such_input"};
    const char* out_names[] = {"output"};
    // The lambda returns nothing, so this also exercises the `void` branch of `ort_call`.
    session->Run(Ort::RunOptions{nullptr}, in_names, &value, 1, out_names, 1);
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, ORT_INVALID_ARGUMENT);
  EXPECT_NE(result.error().message.find("no_such_input"), std::string::npos) << result.error().message;
}
