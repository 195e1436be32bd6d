/*
 * Implements the error value of the ONNX engines, the lookup of model files and the log line
 * written on a model's release. An EngineError is built by one of its factories, holds exactly one
 * alternative of a variant, and is rendered by visiting that alternative. The file helpers only
 * query the file system and report absence by their result, leaving the engine to raise the error.
 */
#include "speech_engines/common/engine.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/log.hpp"

namespace vellacor::speech_engines {

namespace {
// Merges the call operators of several lambdas into one visitor, so std::visit picks the one that
// fits the held alternative. An alternative that no lambda accepts stops the build.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

EngineError EngineError::ort(OrtError error) { return EngineError(std::move(error)); }
EngineError EngineError::shape(std::string array_error) { return EngineError(ShapeError{std::move(array_error)}); }
EngineError EngineError::model_not_found(std::string path) { return EngineError(NotFound{std::move(path)}); }
EngineError EngineError::model_not_loaded() { return EngineError(NotLoaded{}); }

// The index is cast directly, so Kind must list its enumerators in the order of the variant's
// alternatives: index 2, NotFound, becomes ModelNotFound.
EngineError::Kind EngineError::kind() const { return static_cast<Kind>(v_.index()); }

std::string EngineError::display() const {
  return std::visit(Overload{
                        [](const OrtError& e) { return "ORT error: " + e.message; },
                        [](const ShapeError& e) { return "Tensor shape error: " + e.text; },
                        [](const NotFound& e) { return "Model file not found: " + e.path; },
                        [](const NotLoaded&) { return std::string("Model not loaded"); },
                    },
                    v_);
}

// The {:?} format quotes and escapes the payload, and doubled braces print as single ones.
std::string EngineError::debug() const {
  return std::visit(Overload{
                        [](const OrtError& e) { return fmt::format("Ort({{ code: {}, message: {:?} }})", e.code, e.message); },
                        [](const ShapeError& e) { return fmt::format("Shape({:?})", e.text); },
                        [](const NotFound& e) { return fmt::format("ModelNotFound({:?})", e.path); },
                        [](const NotLoaded&) { return std::string("ModelNotLoaded"); },
                    },
                    v_);
}

std::optional<std::string> EngineError::cause() const {
  if (const auto* e = std::get_if<OrtError>(&v_)) return e->message;
  if (const auto* e = std::get_if<ShapeError>(&v_)) return e->text;
  return std::nullopt;
}

bool model_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload turns a failure such as a denied directory into false instead of an
  // exception. status() follows symlinks, so a dangling link counts as missing.
  const auto st = std::filesystem::status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

std::filesystem::path prefer_existing(const std::filesystem::path& dir,
                                      std::initializer_list<std::string_view> names) {
  // Stays an empty path if `names` is empty.
  std::filesystem::path last;
  for (auto name : names) {
    last = dir / name;
    if (model_file_exists(last)) return last;
  }
  return last;
}

std::string engine_log_target(std::string_view engine) {
  return std::string(kEngineLogTargetPrefix) + std::string(engine);
}

DropNotice::DropNotice(DropNotice&& other) noexcept
    : target_(std::move(other.target_)), message_(std::move(other.message_)), armed_(other.armed_) {
  // Without this the moved-from object would log the same message again when it is destroyed.
  other.armed_ = false;
}

DropNotice::~DropNotice() {
  if (armed_) log::debug(target_, "{}", message_);
}

}  // namespace vellacor::speech_engines
