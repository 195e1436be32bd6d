#pragma once
// The error of the Moonshine engines (whole-recording and streaming).
#include <optional>
#include <string>
#include <variant>

#include "speech_engines/common/engine.hpp"

namespace vellacor::speech_engines {

class MoonshineError {
 public:
  enum class Kind {
    Ort,
    Io,
    Shape,
    ModelNotFound,
    TokenizerNotFound,
    OutputNotFound,
    Tokenization,
    InvalidState,
    AudioDuration,
    ModelNotLoaded,
  };

  static MoonshineError ort(OrtError error);
  static MoonshineError io(std::string system_text);
  static MoonshineError shape(std::string array_error);
  static MoonshineError model_not_found(std::string path);
  static MoonshineError tokenizer_not_found(std::string path);
  static MoonshineError output_not_found(std::string name);
  static MoonshineError tokenization(std::string text);
  static MoonshineError invalid_state(std::string text);
  static MoonshineError audio_duration(float seconds);
  static MoonshineError model_not_loaded();

  Kind kind() const { return kind_; }
  // The text the transcription manager shows.
  std::string display() const;
  // The variant name with its payload, e.g. OutputNotFound("logits").
  std::string debug() const;
  // The wrapped error's text for Ort, Io and Shape.
  std::optional<std::string> cause() const;

 private:
  MoonshineError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  int ort_code_ = 0;
  float seconds_ = 0.0f;
};

}  // namespace vellacor::speech_engines
