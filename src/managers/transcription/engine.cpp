/*
 * Puts the different speech engines behind one variant: load_engine returns an engine only once
 * its model is loaded, and run_engine transcribes with whichever one is held. Both turn an
 * engine's own error into a single line of text. The user's settings are read at each run and not
 * at load, so a new language or word list applies from the next run without reloading the model.
 * Apart from the engines, the only state kept between calls is a digest that stops a warning from
 * being repeated.
 */
#include "managers/transcription/engine.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "core/log.hpp"

namespace vellacor::transcription {

// Used in the load errors, as in "Failed to load moonshine streaming model ...". The switch has no
// default, so a compiler can warn when a new engine type lacks a label; the return after it serves
// values outside the enumeration.
std::string_view engine_load_label(model::EngineType type) {
  switch (type) {
    case model::EngineType::Whisper: return "whisper";
    case model::EngineType::Parakeet: return "parakeet";
    case model::EngineType::Moonshine: return "moonshine";
    case model::EngineType::MoonshineStreaming: return "moonshine streaming";
    case model::EngineType::SenseVoice: return "SenseVoice";
    case model::EngineType::GigaAM: return "gigaam";
  }
  return "unknown";
}

// Derives the type from the alternative held, so it cannot disagree with the engine. A new
// alternative in the variant does not compile until it gets an overload here and in run_engine.
model::EngineType engine_type_of(const LoadedEngine& engine) {
  struct TypeOf {
    model::EngineType operator()(const speech_engines::WhisperEngine&) const { return model::EngineType::Whisper; }
    model::EngineType operator()(const speech_engines::ParakeetEngine&) const { return model::EngineType::Parakeet; }
    model::EngineType operator()(const speech_engines::SenseVoiceEngine&) const {
      return model::EngineType::SenseVoice;
    }
    model::EngineType operator()(const speech_engines::GigaAMEngine&) const { return model::EngineType::GigaAM; }
    model::EngineType operator()(const speech_engines::MoonshineEngine&) const { return model::EngineType::Moonshine; }
    model::EngineType operator()(const speech_engines::StreamingMoonshineEngine&) const {
      return model::EngineType::MoonshineStreaming;
    }
  };
  return std::visit(TypeOf{}, engine);
}

// Each branch loads a local engine and moves it into the variant only after success. On failure
// the local engine is destroyed on return, so a caller never receives one without a model.
std::expected<LoadedEngine, std::string> load_engine(model::EngineType type, const std::filesystem::path& path,
                                                     std::string_view model_id, const EngineOptions& options) {
  auto failure = [&](std::string_view why) {
    return std::unexpected(fmt::format("Failed to load {} model {}: {}", engine_load_label(type), model_id, why));
  };
  switch (type) {
    case model::EngineType::Whisper: {
      // An exception thrown while this engine is constructed, loaded or moved becomes the same
      // kind of error text as a reported failure.
      try {
        speech_engines::WhisperEngine engine(options.whisper);
        if (auto loaded = engine.load_model(path); !loaded) return failure(loaded.error().display());
        return LoadedEngine(std::move(engine));
      } catch (const std::exception& e) {
        return failure(e.what());
      }
    }
    case model::EngineType::Parakeet: {
      speech_engines::ParakeetEngine engine;
      if (auto loaded = engine.load_model(path); !loaded) return failure(loaded.error().display());
      return LoadedEngine(std::move(engine));
    }
    case model::EngineType::GigaAM: {
      speech_engines::GigaAMEngine engine;
      if (auto loaded = engine.load_model(path); !loaded) return failure(loaded.error().display());
      return LoadedEngine(std::move(engine));
    }
    case model::EngineType::SenseVoice: {
      speech_engines::SenseVoiceEngine engine;
      if (auto loaded = engine.load_model(path); !loaded) return failure(loaded.error().display());
      return LoadedEngine(std::move(engine));
    }
    case model::EngineType::Moonshine: {
      speech_engines::MoonshineEngine engine;
      if (auto loaded = engine.load_model(path); !loaded) return failure(loaded.error().display());
      return LoadedEngine(std::move(engine));
    }
    case model::EngineType::MoonshineStreaming: {
      speech_engines::StreamingMoonshineEngine engine(speech_engines::StreamingMoonshineEngine::kDefaultRate);
      if (auto loaded = engine.load_model(path); !loaded) return failure(loaded.error().display());
      return LoadedEngine(std::move(engine));
    }
  }
  // Reached only by a value that matches no case; the text is then "Failed to load unknown model
  // <id>: unknown engine type".
  return failure("unknown engine type");
}

// Only Whisper and SenseVoice take anything from the settings, and only Whisper is given the stop
// flag: for the other engines, setting it has no effect here.
std::expected<speech_engines::TranscriptionResult, std::string> run_engine(LoadedEngine& engine,
                                                                           std::span<const float> samples,
                                                                           const settings::AppSettings& settings,
                                                                           const std::atomic<bool>* stop) {
  using Result = std::expected<speech_engines::TranscriptionResult, std::string>;
  // Holds views and references to the caller's data, which is fine because it lives only for the
  // one visit below.
  struct Run {
    std::span<const float> samples;
    const settings::AppSettings& settings;
    const std::atomic<bool>* stop;
    Result operator()(speech_engines::WhisperEngine& whisper) const {
      auto params = whisper_params_for(settings);
      // Only the pointer is handed over, so the flag must outlive the transcription; another
      // thread can set it meanwhile.
      params.abort = stop;
      auto result = whisper.transcribe(samples, params);
      if (!result) return std::unexpected("Whisper transcription failed: " + result.error().display());
      // Moves the transcription out of the engine's result, whose error type differs from the
      // string used here.
      return std::move(*result);
    }
    Result operator()(speech_engines::ParakeetEngine& parakeet) const {
      auto result = parakeet.transcribe(samples);
      if (!result) return std::unexpected("Parakeet transcription failed: " + result.error().display());
      return std::move(*result);
    }
    Result operator()(speech_engines::SenseVoiceEngine& sense_voice) const {
      auto result = sense_voice.transcribe(samples, sense_voice_params_for(settings));
      if (!result) return std::unexpected("SenseVoice transcription failed: " + result.error().display());
      return std::move(*result);
    }
    Result operator()(speech_engines::GigaAMEngine& gigaam) const {
      auto result = gigaam.transcribe(samples);
      if (!result) return std::unexpected("GigaAM transcription failed: " + result.error().display());
      return std::move(*result);
    }
    Result operator()(speech_engines::MoonshineEngine& moonshine) const {
      auto result = moonshine.transcribe(samples);
      if (!result) return std::unexpected("Moonshine transcription failed: " + result.error().display());
      return std::move(*result);
    }
    Result operator()(speech_engines::StreamingMoonshineEngine& streaming) const {
      auto result = streaming.transcribe(samples);
      if (!result) return std::unexpected("Moonshine streaming transcription failed: " + result.error().display());
      return std::move(*result);
    }
  };
  return std::visit(Run{samples, settings, stop}, engine);
}

// Walks back from the last word while the joined text still fits. With a limit of 7 bytes, "ab",
// "cd", "ef" count 2 for "ef" and 4 for "cd" with its separator, making 6; "ab" would make 10, so
// the prompt is "cd, ef".
std::optional<std::string> whisper_prompt_for(std::span<const std::string> custom_words) {
  if (custom_words.empty()) return std::nullopt;
  // Whisper uses the end of a long prompt, so the words kept are the last
  // ones, counted with the separators between them.
  std::size_t first = custom_words.size();
  std::size_t bytes = 0;
  while (first > 0) {
    // The last word costs its own size and each earlier one two bytes more for ", ", so the total
    // is exactly the length of the joined text. Sizes are bytes, not characters.
    const std::size_t added = custom_words[first - 1].size() + (first < custom_words.size() ? 2 : 0);
    // Stops at the first word that does not fit instead of trying shorter ones before it, so the
    // kept words are always an unbroken tail of the list. A total equal to the limit still fits.
    if (bytes + added > kMaxWhisperPromptBytes) break;
    bytes += added;
    --first;
  }
  const std::size_t kept = custom_words.size() - first;
  if (first > 0) {
    // Once per prompt, not once per recording. What the prompt holds and the
    // list's length say all the message does; hashing the whole list would
    // cost a long list a millisecond per recording.
    static std::mutex mutex;
    // Guarded by the mutex. Only the latest digest is remembered, so switching back and forth
    // between two long lists logs at each switch.
    static std::size_t last_logged = 0;
    // Starting from the length makes the digest change when words are added in front, even if the
    // kept tail stays the same. Unsigned overflow simply wraps round. It is computed before
    // locking, from local data only.
    std::size_t digest = custom_words.size();
    for (const auto& w : custom_words.subspan(first)) digest = digest * 31 + std::hash<std::string>{}(w);
    std::lock_guard lock(mutex);
    if (std::exchange(last_logged, digest) != digest)
      log::warn("vellacor_app_lib::managers::transcription", "Whisper's prompt holds only the last {} of {} custom words",
                kept, custom_words.size());
  }
  // Happens when the last word alone is over the limit: Whisper then gets no prompt at all rather
  // than an empty one.
  if (kept == 0) return std::nullopt;
  return fmt::format("{}", fmt::join(custom_words.subspan(first), ", "));
}

// Built afresh for every run. With "auto" the language keeps the default of the parameters; any
// other code except the two Chinese script variants is passed on unchecked.
speech_engines::WhisperInferenceParams whisper_params_for(const settings::AppSettings& s) {
  speech_engines::WhisperInferenceParams p;
  const std::string& language = s.selected_language;
  // The two script variants exist only in the settings; for Whisper both are the one language
  // "zh".
  if (language == "zh-Hans" || language == "zh-Hant") {
    p.language = "zh";
  } else if (language != "auto") {
    p.language = language;
  }
  p.translate = s.translate_to_english;
  p.initial_prompt = whisper_prompt_for(s.custom_words);
  // The text is returned in the result, so the library's own printing is switched off.
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.suppress_blank = true;
  p.suppress_non_speech_tokens = true;
  p.no_speech_thold = 0.2f;
  return p;
}

// Reduces the selection to a code this engine knows. Cantonese, "yue", stays a language of its own
// and is not folded into "zh"; "de" becomes "auto".
std::string sense_voice_language_for(std::string_view selected_language) {
  if (selected_language == "zh" || selected_language == "zh-Hans" || selected_language == "zh-Hant") return "zh";
  // Whole codes are compared, not prefixes, so a regional form such as "en-US" would also give
  // "auto".
  for (std::string_view own : {"en", "ja", "ko", "yue"})
    if (selected_language == own) return std::string(own);
  return "auto";
}

// Only the selected language is taken from the settings: custom words and translation play no part
// for this engine.
speech_engines::SenseVoiceParams sense_voice_params_for(const settings::AppSettings& s) {
  speech_engines::SenseVoiceParams p;
  // Every code sense_voice_language_for gives is one of the engine's.
  p.language = speech_engines::sense_voice_language_from_code(sense_voice_language_for(s.selected_language))
                   .value_or(speech_engines::SenseVoiceLanguage::Auto);
  p.use_itn = true;
  return p;
}

}  // namespace vellacor::transcription
