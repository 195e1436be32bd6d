#pragma once
// Inference sessions for the voice-activity model.
#include <onnxruntime_cxx_api.h>

#include <expected>
#include <filesystem>
#include <string>

namespace vellacor::vad {

// A session for the model file at `model_path`, restricted to one intra- and
// one inter-operation thread (one inference per 30 ms frame does not pay for
// a pool) and built with every graph optimisation. A path that does not exist
// is reported without asking ONNX Runtime; other failures carry its message.
std::expected<Ort::Session, std::string> create_vad_session(const std::filesystem::path& model_path);

}  // namespace vellacor::vad
