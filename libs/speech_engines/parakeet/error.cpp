/*
 * Builds the engine's errors and renders them as a short display text, a debug form and an
 * optional cause. Each factory pairs a kind with the payload type that the renderers read for it;
 * std::get throws on a mismatch, so both must be changed together. A transcription failure either
 * passes on the display of such an error or gives its own plain text.
 */
#include "speech_engines/parakeet/error.hpp"

#include <fmt/format.h>

namespace vellacor::speech_engines {

ParakeetError ParakeetError::ort(OrtError error) { return {Kind::Ort, std::move(error)}; }
ParakeetError ParakeetError::io(IoError error) { return {Kind::Io, std::move(error)}; }
ParakeetError ParakeetError::shape(std::string array_error) { return {Kind::Shape, std::move(array_error)}; }
ParakeetError ParakeetError::input_not_found(std::string name) { return {Kind::InputNotFound, std::move(name)}; }
ParakeetError ParakeetError::output_not_found(std::string name) { return {Kind::OutputNotFound, std::move(name)}; }
ParakeetError ParakeetError::tensor_shape(std::string name) { return {Kind::TensorShape, std::move(name)}; }

std::string ParakeetError::display() const {
  switch (kind_) {
    case Kind::Ort: return "ORT error";
    case Kind::Io: return "I/O error";
    case Kind::Shape: return "Array shape error";
    case Kind::InputNotFound: return "Model input not found: " + std::get<std::string>(payload_);
    case Kind::OutputNotFound: return "Model output not found: " + std::get<std::string>(payload_);
    case Kind::TensorShape: return "Failed to get tensor shape for input: " + std::get<std::string>(payload_);
  }
  // Each kind returns above; only a value outside the enum would get here.
  return "unknown error";
}

std::string ParakeetError::debug() const {
  switch (kind_) {
    case Kind::Ort: {
      const auto& e = std::get<OrtError>(payload_);
      // Doubled braces print as single ones, and {:?} quotes and escapes the text, giving Ort({
      // code: 2, message: "..." }).
      return fmt::format("Ort({{ code: {}, message: {:?} }})", e.code, e.message);
    }
    case Kind::Io: {
      const auto& e = std::get<IoError>(payload_);
      return fmt::format("Io({{ kind: {}, message: {:?} }})", e.kind, e.message);
    }
    case Kind::Shape: return fmt::format("Shape({:?})", std::get<std::string>(payload_));
    case Kind::InputNotFound: return fmt::format("InputNotFound({:?})", std::get<std::string>(payload_));
    case Kind::OutputNotFound: return fmt::format("OutputNotFound({:?})", std::get<std::string>(payload_));
    case Kind::TensorShape: return fmt::format("TensorShape({:?})", std::get<std::string>(payload_));
  }
  return "Unknown";
}

std::optional<std::string> ParakeetError::cause() const {
  switch (kind_) {
    case Kind::Ort: return std::get<OrtError>(payload_).message;
    case Kind::Io: return std::get<IoError>(payload_).message;
    case Kind::Shape: return std::get<std::string>(payload_);
    // The kinds that carry a name have no cause, because display() already shows their whole
    // payload.
    default: return std::nullopt;
  }
}

std::string ParakeetFailure::display() const {
  // A null error() means that the variant holds the string, which is then read.
  if (const auto* e = error()) return e->display();
  return std::get<std::string>(v_);
}

}  // namespace vellacor::speech_engines
