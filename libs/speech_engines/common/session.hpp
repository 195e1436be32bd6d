#pragma once
// The one recipe by which the ONNX engines open a model file, and the
// conversion of ONNX Runtime's exceptions into error values.
#include <onnxruntime_cxx_api.h>

#include <exception>
#include <expected>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "speech_engines/common/engine.hpp"

namespace vellacor::speech_engines {

struct SessionRecipe {
  // Parallel execution mode; the streaming engine keeps ONNX Runtime's
  // sequential default.
  bool parallel = true;
  // 0 leaves ONNX Runtime's default thread counts.
  int intra_op_threads = 0;
};

// Opens one session: every graph optimisation, the CPU execution provider
// alone with its memory arena off, the execution mode of `recipe`, the
// default thread counts. The process shares one ONNX Runtime environment.
std::expected<Ort::Session, OrtError> open_engine_session(const std::filesystem::path& model,
                                                          const SessionRecipe& recipe = {});

OrtError to_ort_error(const Ort::Exception& e);

// A run's one output, checked to be a float tensor, with its shape.
struct FloatOutput {
  Ort::Value value{nullptr};
  std::vector<std::int64_t> shape;
};
// Takes the first of `outputs`; the error names `name` and what it holds.
std::expected<FloatOutput, OrtError> float_output(std::vector<Ort::Value> outputs, std::string_view name);

// "float", "int64", ... for the load logs and type errors.
std::string_view element_type_name(ONNXTensorElementDataType type);
// "tensor(float) [-1, 64, -1]", with -1 for a dimension the model leaves open.
std::string describe_type(const Ort::TypeInfo& info);

// Runs `f` and turns whatever ONNX Runtime (or an allocation) throws into an
// OrtError, so that no exception leaves an engine.
template <class F>
auto ort_call(F&& f) -> std::expected<std::invoke_result_t<F>, OrtError> {
  using T = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<T>) {
      std::forward<F>(f)();
      return {};
    } else {
      return std::forward<F>(f)();
    }
  } catch (const Ort::Exception& e) {
    return std::unexpected(to_ort_error(e));
  } catch (const std::bad_alloc&) {
    return std::unexpected(OrtError{ORT_FAIL, "out of memory"});
  } catch (const std::exception& e) {
    return std::unexpected(OrtError{ORT_FAIL, e.what()});
  }
}

}  // namespace vellacor::speech_engines
