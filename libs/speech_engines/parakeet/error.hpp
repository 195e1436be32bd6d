#pragma once
// The error of the Parakeet engine. The display texts of Ort, Io and Shape
// are fixed; what went wrong underneath is their cause.
#include <optional>
#include <string>
#include <variant>

#include "speech_engines/common/engine.hpp"

namespace vellacor::speech_engines {

// An operating-system style I/O error: its kind ("NotFound", "InvalidData",
// ...) and message.
struct IoError {
  std::string kind;
  std::string message;
};

class ParakeetError {
 public:
  enum class Kind { Ort, Io, Shape, InputNotFound, OutputNotFound, TensorShape };

  static ParakeetError ort(OrtError error);
  static ParakeetError io(IoError error);
  static ParakeetError shape(std::string array_error);
  static ParakeetError input_not_found(std::string name);
  static ParakeetError output_not_found(std::string name);
  static ParakeetError tensor_shape(std::string name);

  Kind kind() const { return kind_; }
  std::string display() const;
  // The variant name with its payload, e.g. OutputNotFound("encoded_lengths").
  std::string debug() const;
  // The carried error's text for Ort, Io and Shape.
  std::optional<std::string> cause() const;

 private:
  ParakeetError(Kind kind, std::variant<std::string, OrtError, IoError> payload)
      : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::variant<std::string, OrtError, IoError> payload_;
};

// What a transcription hands back on failure: the plain text of a call on an
// unloaded engine, or the engine's own error.
class ParakeetFailure {
 public:
  ParakeetFailure(ParakeetError error) : v_(std::move(error)) {}  // NOLINT: errors convert implicitly
  static ParakeetFailure text(std::string message) { return ParakeetFailure(std::move(message)); }

  std::string display() const;
  // Null for a plain text.
  const ParakeetError* error() const { return std::get_if<ParakeetError>(&v_); }

 private:
  explicit ParakeetFailure(std::string message) : v_(std::move(message)) {}
  std::variant<std::string, ParakeetError> v_;
};

}  // namespace vellacor::speech_engines
