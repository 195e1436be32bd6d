/*
 * Finds the model files in a directory, keeps the opened model, and turns its tokens and start
 * times into timed segments. The model and its path are set together by a load and cleared
 * together by an unload, and loading, moving and destruction all go through that pair.
 * Transcription needs a loaded model and hands failures on without dropping it.
 */
#include "speech_engines/sensevoice/engine.hpp"

#include <fmt/format.h>

#include <array>
#include <new>
#include <utility>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "speech_engines/sensevoice/features.hpp"

namespace vellacor::speech_engines {

namespace {

const std::string& log_target() {
  static const std::string target = engine_log_target("sense_voice::engine");
  return target;
}

struct LanguageEntry {
  SenseVoiceLanguage language;
  std::string_view code;
  std::string_view name;
};
// Rows must stay in the enum's order, because the lookups below index by enumerator value:
// Japanese is 3 and finds row 3, "ja".
constexpr std::array<LanguageEntry, 6> kLanguages{{
    {SenseVoiceLanguage::Auto, "auto", "Auto"},
    {SenseVoiceLanguage::Chinese, "zh", "Chinese"},
    {SenseVoiceLanguage::English, "en", "English"},
    {SenseVoiceLanguage::Japanese, "ja", "Japanese"},
    {SenseVoiceLanguage::Korean, "ko", "Korean"},
    {SenseVoiceLanguage::Cantonese, "yue", "Cantonese"},
}};

// A segment's end when no token follows it: one stacked row at the usual shift.
constexpr float kLastTokenSeconds = 0.06f;

std::string path_text(const std::filesystem::path& path) { return core::to_valid_utf8(path.string()); }

}  // namespace

std::string_view sense_voice_language_code(SenseVoiceLanguage language) {
  return kLanguages[static_cast<std::size_t>(language)].code;
}

std::string_view sense_voice_language_name(SenseVoiceLanguage language) {
  return kLanguages[static_cast<std::size_t>(language)].name;
}

// Matches the whole code exactly, so a regional form such as "zh-Hans" finds nothing.
std::optional<SenseVoiceLanguage> sense_voice_language_from_code(std::string_view code) {
  for (const auto& entry : kLanguages)
    if (entry.code == code) return entry.language;
  return std::nullopt;
}

SenseVoiceEngine::~SenseVoiceEngine() { unload_model(); }

// A moved-from optional still holds a value, so the path is exchanged for nullopt; the source then
// reports itself unloaded and its destructor has nothing to release.
SenseVoiceEngine::SenseVoiceEngine(SenseVoiceEngine&& other) noexcept
    : loaded_path_(std::exchange(other.loaded_path_, std::nullopt)), model_(std::move(other.model_)) {}

SenseVoiceEngine& SenseVoiceEngine::operator=(SenseVoiceEngine&& other) noexcept {
  // Without this test a self-move would unload the very model it is meant to keep.
  if (this != &other) {
    unload_model();
    loaded_path_ = std::exchange(other.loaded_path_, std::nullopt);
    model_ = std::move(other.model_);
  }
  return *this;
}

std::expected<void, SenseVoiceError> SenseVoiceEngine::load_model(const std::filesystem::path& directory) {
  // Releasing the old model before opening the new one also avoids holding both in memory.
  unload_model();
  std::filesystem::path model_file = directory / "model.int8.onnx";
  if (!model_file_exists(model_file)) {
    // The warning appears even when model.onnx is missing as well; the error below then names
    // model.onnx, the last path tried.
    log::warn(log_target(), "Quantized model not found, falling back to model.onnx");
    model_file = directory / "model.onnx";
  }
  const std::filesystem::path tokens_file = directory / "tokens.txt";
  if (!model_file_exists(model_file)) return std::unexpected(SenseVoiceError::model_not_found(path_text(model_file)));
  if (!model_file_exists(tokens_file)) {
    return std::unexpected(SenseVoiceError::tokens_not_found(path_text(tokens_file)));
  }

  log::info(log_target(), "Loading SenseVoice model from {:?}...", path_text(model_file));
  auto model = SenseVoiceModel::open(model_file, tokens_file);
  if (!model) return std::unexpected(std::move(model.error()));
  try {
    // Running out of memory here becomes an ordinary error value, and model_ is still null from
    // the unload above.
    model_ = std::make_unique<SenseVoiceModel>(std::move(*model));
  } catch (const std::bad_alloc&) {
    return std::unexpected(SenseVoiceError::ort(OrtError{ORT_FAIL, "out of memory"}));
  }
  loaded_path_ = directory;
  log::info(log_target(), "Loaded SenseVoice model from {:?}", path_text(directory));
  return {};
}

std::expected<TranscriptionResult, SenseVoiceError> SenseVoiceEngine::transcribe(std::span<const float> samples,
                                                                                 const SenseVoiceParams& params) {
  if (!model_) return std::unexpected(SenseVoiceError::model_not_loaded());
  log::debug(log_target(), "Transcribing {} samples ({:.2f}s), language={}, use_itn={}", samples.size(),
             static_cast<double>(samples.size()) / static_cast<double>(sense_voice::kSampleRate),
             sense_voice_language_name(params.language), params.use_itn);
  auto result = model_->transcribe(samples, sense_voice_language_code(params.language), params.use_itn);
  if (!result) return std::unexpected(std::move(result.error()));

  TranscriptionResult out;
  out.text = std::move(result->text);
  // Without tokens the segments stay unset rather than becoming an empty list.
  if (!result->timestamps.empty()) {
    std::vector<TimedSegment> segments;
    const auto& times = result->timestamps;
    for (std::size_t i = 0; i < times.size(); ++i) {
      // A token lasts until the next one starts: starts of 0.24 and 0.30 give 0.24 to 0.30, then
      // 0.30 to 0.36 for the last.
      const float end = i + 1 < times.size() ? times[i + 1] : times[i] + kLastTokenSeconds;
      // Tokens and timestamps run in parallel, so the model must supply a token for each
      // timestamp.
      segments.push_back(TimedSegment{times[i], end, std::move(result->tokens[i])});
    }
    out.segments = std::move(segments);
  }
  return out;
}

void SenseVoiceEngine::unload_model() {
  // Keeps the log silent when nothing is loaded, which includes an engine that was moved from.
  if (!model_) return;
  log::debug(log_target(), "Unloading SenseVoice model");
  model_.reset();
  loaded_path_.reset();
}

}  // namespace vellacor::speech_engines
