#include "vad/session.hpp"

#include <fmt/format.h>

#include <system_error>

namespace vellacor::vad {
namespace {

// ONNX Runtime keeps one environment per process; holding it for the life of
// the program keeps every session created from it valid.
Ort::Env& ort_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "vellacor_vad");
  return env;
}

}  // namespace

std::expected<Ort::Session, std::string> create_vad_session(const std::filesystem::path& model_path) {
  std::error_code ec;
  if (!std::filesystem::exists(model_path, ec)) {
    return std::unexpected(fmt::format("VAD model not found: {}", model_path.string()));
  }
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    return Ort::Session(ort_env(), model_path.c_str(), options);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace vellacor::vad
