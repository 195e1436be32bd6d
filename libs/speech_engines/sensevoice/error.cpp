/*
 * Builds errors through one factory per kind and renders them as a message for display, a debug
 * form or the wrapped cause. The kind decides how the single text field is read: a wrapped
 * message, a path, a language code or nothing. A new kind therefore needs a factory and a case in
 * both switches, and a decision about its cause.
 */
#include "speech_engines/sensevoice/error.hpp"

#include <fmt/format.h>

namespace vellacor::speech_engines {

// The only factory that keeps a numeric code; the others leave it at 0.
SenseVoiceError SenseVoiceError::ort(OrtError error) { return {Kind::Ort, std::move(error.message), error.code}; }
SenseVoiceError SenseVoiceError::io(std::string message) { return {Kind::Io, std::move(message)}; }
SenseVoiceError SenseVoiceError::shape(std::string array_error) { return {Kind::Shape, std::move(array_error)}; }
SenseVoiceError SenseVoiceError::model_not_found(std::string path) { return {Kind::ModelNotFound, std::move(path)}; }
SenseVoiceError SenseVoiceError::tokens_not_found(std::string path) { return {Kind::TokensNotFound, std::move(path)}; }
// The text stays empty because neither rendering of this kind uses it.
SenseVoiceError SenseVoiceError::model_not_loaded() { return {Kind::ModelNotLoaded, {}}; }
SenseVoiceError SenseVoiceError::metadata(std::string text) { return {Kind::Metadata, std::move(text)}; }
SenseVoiceError SenseVoiceError::unknown_language(std::string code) { return {Kind::UnknownLanguage, std::move(code)}; }

std::string SenseVoiceError::display() const {
  switch (kind_) {
    case Kind::Ort: return "ORT error: " + text_;
    case Kind::Io: return "I/O error: " + text_;
    case Kind::Shape: return "Tensor shape error: " + text_;
    case Kind::ModelNotFound: return "Model file not found: " + text_;
    case Kind::TokensNotFound: return "Tokens file not found: " + text_;
    case Kind::ModelNotLoaded: return "Model not loaded";
    case Kind::Metadata: return "Metadata error: " + text_;
    case Kind::UnknownLanguage: return "Unknown language: " + text_;
  }
  // Every named kind returns above, so this line only serves a value outside the enum.
  return text_;
}

std::string SenseVoiceError::debug() const {
  switch (kind_) {
    // Doubled braces print single ones, and the debug format quotes and escapes the text: Ort({
    // code: 1, message: "out of memory" }).
    case Kind::Ort: return fmt::format("Ort({{ code: {}, message: {:?} }})", code_, text_);
    case Kind::Io: return fmt::format("Io({:?})", text_);
    case Kind::Shape: return fmt::format("Shape({:?})", text_);
    case Kind::ModelNotFound: return fmt::format("ModelNotFound({:?})", text_);
    case Kind::TokensNotFound: return fmt::format("TokensNotFound({:?})", text_);
    case Kind::ModelNotLoaded: return "ModelNotLoaded";
    case Kind::Metadata: return fmt::format("Metadata({:?})", text_);
    case Kind::UnknownLanguage: return fmt::format("UnknownLanguage({:?})", text_);
  }
  return text_;
}

std::optional<std::string> SenseVoiceError::cause() const {
  // The remaining kinds originate in the engine itself and wrap no other error, so they have no
  // cause.
  if (kind_ == Kind::Ort || kind_ == Kind::Io || kind_ == Kind::Shape) return text_;
  return std::nullopt;
}

}  // namespace vellacor::speech_engines
