#pragma once
// What every speech engine has in common: the result it returns, the error
// type of the ONNX engines, the model-file rules and the release log line.
// There is no engine base class: the transcription manager holds one engine
// of a known type at a time and calls its load_model, transcription and
// unload_model operations directly.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellacor::speech_engines {

// A timed piece of a transcript; times in seconds from the first sample.
struct TimedSegment {
  float start = 0.0f;
  float end = 0.0f;
  std::string text;  // as the engine produced it, not trimmed

  friend bool operator==(const TimedSegment&, const TimedSegment&) = default;
};

struct TranscriptionResult {
  std::string text;
  std::optional<std::vector<TimedSegment>> segments;  // absent: the engine has no timing

  friend bool operator==(const TranscriptionResult&, const TranscriptionResult&) = default;
};

// An error raised by ONNX Runtime (its status code and message).
struct OrtError {
  int code = 0;  // OrtErrorCode
  std::string message;
};

// The error of the GigaAM engine; the other engines carry their own types
// with the same three renderings.
class EngineError {
 public:
  enum class Kind { Ort, Shape, ModelNotFound, ModelNotLoaded };

  static EngineError ort(OrtError error);
  static EngineError shape(std::string array_error);
  static EngineError model_not_found(std::string path);
  static EngineError model_not_loaded();

  Kind kind() const;
  // The text the transcription manager shows.
  std::string display() const;
  // The variant name with its payload, e.g. ModelNotFound("/m/x.onnx").
  std::string debug() const;
  // The wrapped error's text for Ort and Shape.
  std::optional<std::string> cause() const;

 private:
  struct ShapeError {
    std::string text;
  };
  struct NotFound {
    std::string path;
  };
  struct NotLoaded {};
  explicit EngineError(std::variant<OrtError, ShapeError, NotFound, NotLoaded> v) : v_(std::move(v)) {}
  std::variant<OrtError, ShapeError, NotFound, NotLoaded> v_;
};

// A required model file "exists" when its metadata can be read; a directory
// of that name passes too (the session that opens it then fails).
bool model_file_exists(const std::filesystem::path& path);

// The first of `names` inside `dir` that exists, else the last one: a
// preferred variant (quantised, pre-optimised) that is missing falls back to
// the plain file, whose own absence the engine then reports.
std::filesystem::path prefer_existing(const std::filesystem::path& dir,
                                      std::initializer_list<std::string_view> names);

// The prefix of every engine's log target; an engine logs under
// engine_log_target("gigaam") and so on.
inline constexpr std::string_view kEngineLogTargetPrefix = "vellacor_speech_engines::engines::";
std::string engine_log_target(std::string_view engine);

// Logs `message` at debug level when a model is released. Declare it as the
// model's last member so that the line comes before the sessions and tables
// are freed.
class DropNotice {
 public:
  DropNotice(std::string target, std::string message)
      : target_(std::move(target)), message_(std::move(message)) {}
  DropNotice(DropNotice&& other) noexcept;
  DropNotice& operator=(DropNotice&&) = delete;
  DropNotice(const DropNotice&) = delete;
  ~DropNotice();

 private:
  std::string target_;
  std::string message_;
  bool armed_ = true;
};

}  // namespace vellacor::speech_engines
