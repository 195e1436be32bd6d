#pragma once
// The error of the SenseVoice engine: one value with the three renderings
// every engine error offers.
#include <optional>
#include <string>
#include <variant>

#include "speech_engines/common/engine.hpp"

namespace vellacor::speech_engines {

class SenseVoiceError {
 public:
  enum class Kind { Ort, Io, Shape, ModelNotFound, TokensNotFound, ModelNotLoaded, Metadata, UnknownLanguage };

  static SenseVoiceError ort(OrtError error);
  static SenseVoiceError io(std::string message);
  static SenseVoiceError shape(std::string array_error);
  static SenseVoiceError model_not_found(std::string path);
  static SenseVoiceError tokens_not_found(std::string path);
  static SenseVoiceError model_not_loaded();
  static SenseVoiceError metadata(std::string text);
  static SenseVoiceError unknown_language(std::string code);

  Kind kind() const { return kind_; }
  // The text the transcription manager shows.
  std::string display() const;
  // The variant name with its payload, e.g. TokensNotFound("/m/tokens.txt").
  std::string debug() const;
  // The wrapped error's text for Ort, Io and Shape.
  std::optional<std::string> cause() const;

 private:
  SenseVoiceError(Kind kind, std::string text, int code = 0) : kind_(kind), text_(std::move(text)), code_(code) {}
  Kind kind_;
  std::string text_;
  int code_;  // ONNX Runtime's status code for Ort
};

}  // namespace vellacor::speech_engines
