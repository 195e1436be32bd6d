#pragma once
// The Whisper engine: a whisper.cpp context and one decoding state loaded
// from a ggml model file, full transcription with beam search per call.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "speech_engines/common/engine.hpp"

struct whisper_context;
struct whisper_state;

namespace vellacor::speech_engines {

// Per-call options; the defaults are the values the transcription manager
// passes apart from language, translate and prompt.
struct WhisperInferenceParams {
  std::optional<std::string> language;  // absent: whisper.cpp detects it
  bool translate = false;
  bool print_special = false;
  bool print_progress = false;
  bool print_realtime = false;
  bool print_timestamps = false;
  bool suppress_blank = true;
  bool suppress_non_speech_tokens = true;
  float no_speech_thold = 0.2f;
  std::optional<std::string> initial_prompt;
  // May be null; once it turns true the run gives up at whisper.cpp's next
  // step and fails.
  const std::atomic<bool>* abort = nullptr;
};

class WhisperError {
 public:
  enum class Kind {
    InitError,        // context or state could not be created
    NullByte,         // a text handed to whisper.cpp contains NUL
    NotLoaded,        // transcription without a model
    SpectrogramFailed,
    EncoderFailed,
    DecoderFailed,
    GenericError,     // any other non-zero return code
    NullPointer,      // a segment text pointer was null
    InvalidUtf8,      // a segment text is not UTF-8
    NonFiniteSample,  // NaN or infinity in the samples
    TooManySamples,   // more samples than whisper.cpp can index
    Internal,         // whisper.cpp threw
  };

  static WhisperError init_error(std::string detail = {});
  static WhisperError null_byte(std::size_t index);
  static WhisperError not_loaded();
  static WhisperError from_return_code(int code);
  static WhisperError null_pointer();
  static WhisperError invalid_utf8(std::size_t index, std::optional<std::size_t> length);
  static WhisperError non_finite_sample(std::size_t index);
  static WhisperError too_many_samples(std::size_t count, std::size_t limit);
  static WhisperError internal(std::string what);

  Kind kind() const { return kind_; }
  std::string display() const;
  std::string debug() const;
  // Why a context could not be created (the model check's finding), or
  // what whisper.cpp threw.
  std::optional<std::string> cause() const;

 private:
  explicit WhisperError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::int64_t number_ = 0;  // index, return code or sample count
  std::optional<std::size_t> extra_;  // UTF-8 error length or sample limit
  std::string detail_;
};

struct WhisperEngineOptions {
  // Threads of one run; 0 chooses at each run from the cores this process
  // may run on and how many of them other processes left free lately (at
  // most 4).
  int threads = 0;
};

class WhisperEngine {
 public:
  explicit WhisperEngine(WhisperEngineOptions options = {});
  ~WhisperEngine();
  WhisperEngine(WhisperEngine&&) noexcept;
  WhisperEngine& operator=(WhisperEngine&&) noexcept;
  WhisperEngine(const WhisperEngine&) = delete;
  WhisperEngine& operator=(const WhisperEngine&) = delete;

  // Replaces the loaded model only once the new one is complete; after a
  // failure the previous model stays loaded.
  std::expected<void, WhisperError> load_model(const std::filesystem::path& path);

  // 16 kHz mono samples in -1..1.
  std::expected<TranscriptionResult, WhisperError> transcribe(std::span<const float> samples,
                                                              const WhisperInferenceParams& params);

  void unload_model();

  bool is_loaded() const { return state_ != nullptr; }
  const std::optional<std::filesystem::path>& loaded_model_path() const { return loaded_path_; }

 private:
  struct WhisperState;
  WhisperEngineOptions options_;
  std::optional<std::filesystem::path> loaded_path_;
  std::unique_ptr<WhisperState> state_;
  std::shared_ptr<whisper_context> context_;
};

// A run is coming soon (a dictation has started): from now until that run,
// how busy other processes keep the cores is sampled, so that the run's
// thread count follows the moments just before it rather than one instant.
void expect_whisper_run();

// Installs a whisper.cpp (and ggml) log callback that drops every message;
// the application's setup step calls it once.
void silence_whisper_logging();

}  // namespace vellacor::speech_engines
