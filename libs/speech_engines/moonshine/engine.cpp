/*
 * Loads a Moonshine model directory into one owned model object and turns whole recordings into
 * text with it. Loading checks that both ONNX files exist, opens a session for each, reads their
 * input names and loads the tokenizer; the model is stored only once all of that has succeeded.
 * Transcription derives a token limit from the sample count, has the model generate ids up to it
 * and decodes them with the model's own tokenizer. Reloading, move assignment and destruction all
 * release the old model through unload_model, which logs the release.
 */
#include "speech_engines/moonshine/engine.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <new>
#include <utility>

#include "core/log.hpp"
#include "speech_engines/common/session.hpp"

namespace vellacor::speech_engines {

namespace {
const std::string& log_target() {
  static const std::string target = engine_log_target("moonshine");
  return target;
}

std::vector<std::string> input_names(Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
    // The allocated name is freed at the end of this statement, so the string has to copy it here.
    names.emplace_back(session.GetInputNameAllocated(i, allocator).get());
  }
  return names;
}
}  // namespace

MoonshineEngine::~MoonshineEngine() { unload_model(); }

// The source's pointer becomes null, so its destructor releases and logs nothing; its variant
// stays as it was.
MoonshineEngine::MoonshineEngine(MoonshineEngine&& other) noexcept
    : model_(std::move(other.model_)), variant_(other.variant_) {}

MoonshineEngine& MoonshineEngine::operator=(MoonshineEngine&& other) noexcept {
  if (this != &other) {
    unload_model();
    model_ = std::move(other.model_);
    variant_ = other.variant_;
  }
  return *this;
}

std::size_t MoonshineEngine::max_length(std::size_t samples, MoonshineVariant variant) {
  const float seconds = static_cast<float>(samples) / static_cast<float>(moonshine::kSampleRate);
  // At 6 tokens per second, 16000 samples give exactly 6, while 16001 give 1.0000625 s x 6 =
  // 6.000375, which rounds up to 7.
  return static_cast<std::size_t>(std::ceil(seconds * moonshine_tokens_per_second(variant)));
}

std::expected<void, MoonshineError> MoonshineEngine::load_model(const std::filesystem::path& directory) {
  unload_model();
  // Set before the first possible failure, so a failed load also leaves the variant at Base.
  variant_ = MoonshineVariant::Base;
  const auto encoder_path = directory / "encoder_model.onnx";
  const auto decoder_path = directory / "decoder_model_merged.onnx";
  if (!model_file_exists(encoder_path)) return std::unexpected(MoonshineError::model_not_found(encoder_path.string()));
  if (!model_file_exists(decoder_path)) return std::unexpected(MoonshineError::model_not_found(decoder_path.string()));

  log::info(log_target(), "Loading Moonshine encoder from {}...", encoder_path.string());
  auto encoder = MoonshineModel::create_session(encoder_path);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  log::info(log_target(), "Loading Moonshine decoder from {}...", decoder_path.string());
  auto decoder = MoonshineModel::create_session(decoder_path);
  if (!decoder) return std::unexpected(std::move(decoder.error()));

  // Reading the names can throw from ONNX Runtime; ort_call turns that into an error value.
  auto names = ort_call([&] { return std::pair{input_names(*encoder), input_names(*decoder)}; });
  if (!names) return std::unexpected(MoonshineError::ort(std::move(names.error())));
  log::debug(log_target(), "Encoder inputs: {}", names->first);
  log::debug(log_target(), "Decoder inputs: {}", names->second);

  auto tokenizer = MoonshineTokenizer::load(directory / "tokenizer.json");
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));

  // The sessions, tokenizer and names are moved from here on, which is why the names are logged
  // above.
  auto model = ort_call([&] {
    return std::make_unique<MoonshineModel>(std::move(*encoder), std::move(*decoder), std::move(*tokenizer),
                                            std::move(names->first), std::move(names->second), variant_);
  });
  if (!model) return std::unexpected(MoonshineError::ort(std::move(model.error())));
  model_ = std::move(*model);
  log::info(log_target(), "Loaded Moonshine {} model from {}", moonshine_variant_name(variant_), directory.string());
  return {};
}

std::expected<TranscriptionResult, MoonshineError> MoonshineEngine::transcribe(std::span<const float> samples) {
  if (!model_) return std::unexpected(MoonshineError::model_not_loaded());
  const float seconds = static_cast<float>(samples.size()) / static_cast<float>(moonshine::kSampleRate);
  const std::size_t limit = max_length(samples.size(), variant_);
  log::debug(log_target(), "Transcribing {} samples ({}s), max_length={}", samples.size(), seconds, limit);
  // Recordings that are too short or too long are rejected by generate; nothing is checked here.
  auto tokens = model_->generate(samples, limit);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return TranscriptionResult{model_->tokenizer().decode(*tokens), std::nullopt};
}

void MoonshineEngine::unload_model() {
  // Keeps a repeated unload, or destruction after one, out of the log.
  if (!model_) return;
  log::debug(log_target(), "Unloading Moonshine model");
  model_.reset();
}

}  // namespace vellacor::speech_engines
