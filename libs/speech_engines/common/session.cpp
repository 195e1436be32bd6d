/*
 * Opens ONNX models with one fixed set of options and turns the runtime's types and outputs into
 * plain descriptions or checked values. Sessions are created inside `ort_call`, so a failure comes
 * back as an `OrtError` instead of an exception. After a run, `float_output` takes over the
 * results and confirms the element type before a caller reads raw floats.
 */
#include "speech_engines/common/session.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cpu_provider_factory.h>

namespace vellacor::speech_engines {

namespace {
Ort::Env& shared_env() {
  // A function-local static is built on first use, once even with several threads, and every
  // session opened here then refers to it.
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "vellacor");
  return env;
}
}  // namespace

OrtError to_ort_error(const Ort::Exception& e) { return OrtError{static_cast<int>(e.GetOrtErrorCode()), e.what()}; }

std::expected<Ort::Session, OrtError> open_engine_session(const std::filesystem::path& model,
                                                          const SessionRecipe& recipe) {
  // Option setters and the session constructor can all throw, so they sit together inside the
  // wrapper.
  return ort_call([&] {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Registering the CPU provider without its arena also switches the arena
    // off in the session options.
    Ort::ThrowOnError(OrtSessionOptionsAppendExecutionProvider_CPU(options, /*use_arena=*/0));
    if (recipe.parallel) options.SetExecutionMode(ExecutionMode::ORT_PARALLEL);
    // Zero and negative counts both skip the call and leave the runtime's default.
    if (recipe.intra_op_threads > 0) options.SetIntraOpNumThreads(recipe.intra_op_threads);
    return Ort::Session(shared_env(), model.c_str(), options);
  });
}

std::string_view element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    default: return "other";
  }
}

std::string describe_type(const Ort::TypeInfo& info) {
  switch (info.GetONNXType()) {
    case ONNX_TYPE_TENSOR: {
      auto tensor = info.GetTensorTypeAndShapeInfo();
      return fmt::format("tensor({}) [{}]", element_type_name(tensor.GetElementType()),
                         fmt::join(tensor.GetShape(), ", "));
    }
    case ONNX_TYPE_SEQUENCE: return "sequence";
    case ONNX_TYPE_MAP: return "map";
    case ONNX_TYPE_OPTIONAL: return "optional";
    case ONNX_TYPE_SPARSETENSOR: return "sparse tensor";
    default: return "unknown";
  }
}

std::expected<FloatOutput, OrtError> float_output(std::vector<Ort::Value> outputs, std::string_view name) {
  FloatOutput r;
  // `at(0)` throws `std::out_of_range` on an empty vector, and this function does not catch it, so
  // call it inside `ort_call`. Any further outputs are released with the vector.
  r.value = std::move(outputs.at(0));
  // This must precede the shape query, which applies only to tensors.
  if (!r.value.IsTensor()) {
    return std::unexpected(OrtError{ORT_INVALID_ARGUMENT, fmt::format("the output {:?} is not a tensor", name)});
  }
  auto info = r.value.GetTensorTypeAndShapeInfo();
  // Callers read the data as `float` without another check, so other element types have to stop
  // here.
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return std::unexpected(OrtError{ORT_INVALID_ARGUMENT, fmt::format("the output {:?} holds {} values, not float", name,
                                                                      element_type_name(info.GetElementType()))});
  }
  r.shape = info.GetShape();
  return r;
}

}  // namespace vellacor::speech_engines
