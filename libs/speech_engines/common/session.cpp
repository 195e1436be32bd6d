#include "speech_engines/common/session.hpp"

#include <cpu_provider_factory.h>

namespace vellacor::speech_engines {

namespace {
Ort::Env& shared_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "vellacor");
  return env;
}
}  // namespace

OrtError to_ort_error(const Ort::Exception& e) { return OrtError{static_cast<int>(e.GetOrtErrorCode()), e.what()}; }

std::expected<Ort::Session, OrtError> open_engine_session(const std::filesystem::path& model,
                                                          const SessionRecipe& recipe) {
  return ort_call([&] {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Registering the CPU provider without its arena also switches the arena
    // off in the session options.
    Ort::ThrowOnError(OrtSessionOptionsAppendExecutionProvider_CPU(options, /*use_arena=*/0));
    if (recipe.parallel) options.SetExecutionMode(ExecutionMode::ORT_PARALLEL);
    if (recipe.intra_op_threads > 0) options.SetIntraOpNumThreads(recipe.intra_op_threads);
    return Ort::Session(shared_env(), model.c_str(), options);
  });
}

}  // namespace vellacor::speech_engines
