/*
 * Builds the Moonshine errors and renders them as text. A factory for each kind stores its
 * payload, mostly a string, but a number for the audio duration and an extra code for ONNX Runtime
 * errors. The kind then decides how display() words the message for people, how debug() prints the
 * payload and whether cause() returns the text.
 */
#include "speech_engines/moonshine/error.hpp"

#include <fmt/format.h>

namespace vellacor::speech_engines {

// Only the message is moved out, so the code can still be read afterwards. The code shows up in
// debug() alone.
MoonshineError MoonshineError::ort(OrtError error) {
  MoonshineError e(Kind::Ort, std::move(error.message));
  e.ort_code_ = error.code;
  return e;
}
MoonshineError MoonshineError::io(std::string system_text) { return {Kind::Io, std::move(system_text)}; }
MoonshineError MoonshineError::shape(std::string array_error) { return {Kind::Shape, std::move(array_error)}; }
MoonshineError MoonshineError::model_not_found(std::string path) { return {Kind::ModelNotFound, std::move(path)}; }
MoonshineError MoonshineError::tokenizer_not_found(std::string path) {
  return {Kind::TokenizerNotFound, std::move(path)};
}
MoonshineError MoonshineError::output_not_found(std::string name) { return {Kind::OutputNotFound, std::move(name)}; }
MoonshineError MoonshineError::tokenization(std::string text) { return {Kind::Tokenization, std::move(text)}; }
MoonshineError MoonshineError::invalid_state(std::string text) { return {Kind::InvalidState, std::move(text)}; }
// Keeps the number instead of finished text, so that display() can round it to two decimals while
// debug() prints it unrounded.
MoonshineError MoonshineError::audio_duration(float seconds) {
  MoonshineError e(Kind::AudioDuration, {});
  e.seconds_ = seconds;
  return e;
}
MoonshineError MoonshineError::model_not_loaded() { return {Kind::ModelNotLoaded, {}}; }

std::string MoonshineError::display() const {
  switch (kind_) {
    case Kind::Ort: return "ORT error: " + text_;
    case Kind::Io: return "I/O error: " + text_;
    case Kind::Shape: return "Tensor shape error: " + text_;
    case Kind::ModelNotFound: return "Model file not found: " + text_;
    case Kind::TokenizerNotFound: return "Tokenizer file not found: " + text_;
    case Kind::OutputNotFound: return "Model output not found: " + text_;
    case Kind::Tokenization: return "Tokenization error: " + text_;
    case Kind::InvalidState: return "Invalid state: " + text_;
    case Kind::AudioDuration:
      return fmt::format("Audio duration must be between 0.1s and 64s, got {:.2f}s", static_cast<double>(seconds_));
    case Kind::ModelNotLoaded: return "Model not loaded";
  }
  // Every listed kind has returned by now. With no default label, a compiler that checks switches
  // can point out a new kind that has no text here.
  return {};
}

std::string MoonshineError::debug() const {
  switch (kind_) {
    // Doubled braces print as single ones and {:?} quotes and escapes the text, so code 7 with
    // "bad graph" gives Ort({ code: 7, message: "bad graph" }).
    case Kind::Ort: return fmt::format("Ort({{ code: {}, message: {:?} }})", ort_code_, text_);
    case Kind::Io: return fmt::format("Io({:?})", text_);
    case Kind::Shape: return fmt::format("Shape({:?})", text_);
    case Kind::ModelNotFound: return fmt::format("ModelNotFound({:?})", text_);
    case Kind::TokenizerNotFound: return fmt::format("TokenizerNotFound({:?})", text_);
    case Kind::OutputNotFound: return fmt::format("OutputNotFound({:?})", text_);
    case Kind::Tokenization: return fmt::format("Tokenization({:?})", text_);
    case Kind::InvalidState: return fmt::format("InvalidState({:?})", text_);
    // The float is widened to double first, so more digits may appear than were written in the
    // source value.
    case Kind::AudioDuration: return fmt::format("AudioDuration({})", static_cast<double>(seconds_));
    case Kind::ModelNotLoaded: return "ModelNotLoaded";
  }
  return {};
}

std::optional<std::string> MoonshineError::cause() const {
  // Other kinds return nothing even when they hold text, such as the path in ModelNotFound.
  if (kind_ == Kind::Ort || kind_ == Kind::Io || kind_ == Kind::Shape) return text_;
  return std::nullopt;
}

}  // namespace vellacor::speech_engines
