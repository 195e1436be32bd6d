/*
 * Loads a ggml Whisper model and turns audio samples into timed text, reporting failures as
 * WhisperError values. load_model checks the file, creates a context and a decoding state, and
 * replaces the previous pair only when both exist. transcribe then validates the samples, builds
 * the run parameters, lets whisper.cpp work on the state and copies the segments out of it. The
 * steps that need no engine sit in whisper_detail, where they can be tested alone. Runs on one
 * engine share its state, so they have to come one after another.
 */
#include "speech_engines/whisper/whisper_engine.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <whisper.h>

#include <algorithm>
#include <climits>
#include <string>
#include <cmath>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "speech_engines/whisper/model_check.hpp"
#include "speech_engines/whisper/whisper_detail.hpp"

namespace vellacor::speech_engines {

// ---- errors -----------------------------------------------------------------

WhisperError WhisperError::init_error(std::string detail) {
  WhisperError e(Kind::InitError);
  e.detail_ = std::move(detail);
  return e;
}

WhisperError WhisperError::null_byte(std::size_t index) {
  WhisperError e(Kind::NullByte);
  // number_ is signed because the same field also carries return codes such as -6.
  e.number_ = static_cast<std::int64_t>(index);
  return e;
}

WhisperError WhisperError::not_loaded() { return WhisperError(Kind::NotLoaded); }

WhisperError WhisperError::from_return_code(int code) {
  // Meant for non-zero codes only: 0 would come out as a generic error with number 0.
  switch (code) {
    case -1: return WhisperError(Kind::SpectrogramFailed);
    case 7: return WhisperError(Kind::EncoderFailed);
    case 8: return WhisperError(Kind::DecoderFailed);
    default: {
      WhisperError e(Kind::GenericError);
      e.number_ = code;
      return e;
    }
  }
}

WhisperError WhisperError::null_pointer() { return WhisperError(Kind::NullPointer); }

WhisperError WhisperError::invalid_utf8(std::size_t index, std::optional<std::size_t> length) {
  WhisperError e(Kind::InvalidUtf8);
  e.number_ = static_cast<std::int64_t>(index);
  // Absent when the text ends in the middle of a character, so that no length can be given.
  e.extra_ = length;
  return e;
}

WhisperError WhisperError::non_finite_sample(std::size_t index) {
  WhisperError e(Kind::NonFiniteSample);
  e.number_ = static_cast<std::int64_t>(index);
  return e;
}

WhisperError WhisperError::too_many_samples(std::size_t count, std::size_t limit) {
  WhisperError e(Kind::TooManySamples);
  e.number_ = static_cast<std::int64_t>(count);
  e.extra_ = limit;
  return e;
}

WhisperError WhisperError::internal(std::string what) {
  WhisperError e(Kind::Internal);
  e.detail_ = std::move(what);
  return e;
}

// The InitError message leaves out its detail, which callers get from cause(). An Internal error
// shows its detail directly.
std::string WhisperError::display() const {
  switch (kind_) {
    case Kind::InitError: return "Failed to create a new whisper context.";
    case Kind::NullByte:
      return fmt::format("A null byte was detected in a user-provided string. Index: {}", number_);
    case Kind::NotLoaded: return "Model not loaded. Call load_model() first.";
    case Kind::SpectrogramFailed: return "Failed to calculate the spectrogram for some reason.";
    case Kind::EncoderFailed: return "Failed to run the encoder.";
    case Kind::DecoderFailed: return "Failed to run the decoder.";
    case Kind::GenericError:
      return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", number_);
    case Kind::NullPointer: return "Whisper returned a null pointer.";
    case Kind::InvalidUtf8:
      return extra_ ? fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}, Length: {}.", number_,
                                  *extra_)
                    : fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}.", number_);
    case Kind::NonFiniteSample:
      return fmt::format("The audio contains a sample that is not a finite number. Index: {}", number_);
    case Kind::TooManySamples:
      // extra_ can be dereferenced without a check because too_many_samples(), which creates this
      // kind, sets it.
      return fmt::format("The audio has too many samples for one run: {} (at most {}).", number_, *extra_);
    case Kind::Internal: return "whisper.cpp failed: " + detail_;
  }
  // Reached by none of the named kinds, since each case above returns.
  return {};
}

std::string WhisperError::debug() const {
  switch (kind_) {
    // The :? format quotes and escapes the detail, so bad magic appears as InitError("bad magic").
    case Kind::InitError: return detail_.empty() ? "InitError" : fmt::format("InitError({:?})", detail_);
    case Kind::NullByte: return fmt::format("NullByteError {{ index: {} }}", number_);
    case Kind::NotLoaded: return "NotLoaded";
    case Kind::SpectrogramFailed: return "UnableToCalculateSpectrogram";
    case Kind::EncoderFailed: return "FailedToEncode";
    case Kind::DecoderFailed: return "FailedToDecode";
    case Kind::GenericError: return fmt::format("GenericError({})", number_);
    case Kind::NullPointer: return "NullPointer";
    case Kind::InvalidUtf8:
      return extra_ ? fmt::format("InvalidUtf8 {{ error_len: Some({}), valid_up_to: {} }}", *extra_, number_)
                    : fmt::format("InvalidUtf8 {{ error_len: None, valid_up_to: {} }}", number_);
    case Kind::NonFiniteSample: return fmt::format("NonFiniteSample {{ index: {} }}", number_);
    case Kind::TooManySamples: return fmt::format("TooManySamples {{ count: {}, limit: {} }}", number_, *extra_);
    case Kind::Internal: return fmt::format("Internal({:?})", detail_);
  }
  return {};
}

std::optional<std::string> WhisperError::cause() const {
  // init_error() may be called without a detail; an empty one counts as no cause.
  if ((kind_ == Kind::InitError || kind_ == Kind::Internal) && !detail_.empty()) return detail_;
  return std::nullopt;
}

// ---- parameters and segments --------------------------------------------------

namespace whisper_detail {

// Counts the cores the calling thread may use, which can be fewer than the machine has when the
// affinity is restricted. If the mask cannot be read, the hardware count stands in, and the
// standard lets that be 0 when unknown.
unsigned allowed_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return static_cast<unsigned>(CPU_COUNT(&allowed));
  return std::thread::hardware_concurrency();
}

// The answer depends on recent load, so two calls may return different counts.
int default_thread_count() { return CpuLoadWindow::instance().thread_count_for_run(); }

// Starts from whisper.cpp's beam-search defaults, then overwrites them with the engine's fixed
// settings and the caller's options. The result borrows from params: language, initial_prompt and
// the abort flag are stored as pointers, so params and the flag must stay alive and unchanged
// until the run ends.
std::expected<whisper_full_params, WhisperError> make_full_params(const WhisperInferenceParams& params,
                                                                  int threads) {
  // whisper.cpp reads these as C strings: a NUL inside would silently cut
  // them short.
  for (const auto* text : {&params.language, &params.initial_prompt}) {
    if (*text) {
      // The language is checked first, so if both texts contain a NUL, its index is the one
      // reported. The error does not tell which text was at fault.
      if (auto at = (*text)->find('\0'); at != std::string::npos) return std::unexpected(WhisperError::null_byte(at));
    }
  }

  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.beam_search.beam_size = 3;
  p.beam_search.patience = -1.0f;
  // Beam-search defaults of whisper.cpp 1.9.3, set here so that another
  // release cannot change them underneath.
  p.n_threads = threads;
  p.n_max_text_ctx = 16384;
  p.offset_ms = 0;
  p.duration_ms = 0;
  // The state survives from run to run; this keeps the text of an earlier run from becoming the
  // prompt of the next.
  p.no_context = true;
  p.no_timestamps = false;
  p.single_segment = false;
  p.token_timestamps = false;
  p.temperature = 0.0f;
  // A decode that misses the entropy or log-probability threshold is tried again at a higher
  // temperature, in steps of 0.2 from 0.0.
  p.temperature_inc = 0.2f;
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.max_initial_ts = 1.0f;
  p.length_penalty = -1.0f;

  // Null, not whisper.cpp's default "en", makes it detect the language.
  p.language = params.language ? params.language->c_str() : nullptr;
  p.translate = params.translate;
  p.print_special = params.print_special;
  p.print_progress = params.print_progress;
  p.print_realtime = params.print_realtime;
  p.print_timestamps = params.print_timestamps;
  p.suppress_blank = params.suppress_blank;
  p.suppress_nst = params.suppress_non_speech_tokens;
  p.no_speech_thold = params.no_speech_thold;
  p.initial_prompt = params.initial_prompt ? params.initial_prompt->c_str() : nullptr;
  // Without a flag the callback from whisper.cpp's defaults stays in place.
  if (params.abort != nullptr) {
    // A lambda without captures converts to the plain function pointer that the C interface wants,
    // so the flag travels through the user data. The acquire load makes writes visible that came
    // before a release store of the flag.
    p.abort_callback = [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_acquire); };
    // The cast only satisfies the void pointer type; the callback reads the flag and does not
    // write it.
    p.abort_callback_user_data = const_cast<std::atomic<bool>*>(params.abort);
  }
  return p;
}

std::optional<Utf8Fault> find_invalid_utf8(std::string_view s) { return core::find_invalid_utf8(s); }

std::string_view trim_unicode_whitespace(std::string_view s) { return core::trim_unicode_white_space(s); }

// Copies the raw texts into owned strings and joins them, all or nothing: the first bad segment
// drops what was gathered before it.
std::expected<TranscriptionResult, WhisperError> assemble_segments(std::span<const RawSegment> segments) {
  std::string full;
  std::vector<TimedSegment> timed;
  timed.reserve(segments.size());
  for (const auto& raw : segments) {
    // Comes before the string_view is built, because that measures the text and must not be given
    // null.
    if (raw.text == nullptr) return std::unexpected(WhisperError::null_pointer());
    const std::string_view text(raw.text);
    // Each segment is checked on its own, so a character split across two segments is an error
    // although the joined text would be valid. The reported index counts from the start of that
    // segment.
    if (auto fault = find_invalid_utf8(text)) {
      return std::unexpected(WhisperError::invalid_utf8(fault->valid_up_to, fault->error_len));
    }
    // whisper.cpp counts in hundredths of a second, so 320 becomes 3.2 s.
    timed.push_back(TimedSegment{static_cast<float>(raw.t0) / 100.0f, static_cast<float>(raw.t1) / 100.0f,
                                 std::string(text)});
    // No separator is added, because the segments bring their own leading spaces: " Hello" and "
    // world." join to " Hello world." before the trim.
    full += text;
  }
  // The trimmed view points into the local string and has to be copied before returning.
  return TranscriptionResult{std::string(trim_unicode_whitespace(full)), std::move(timed)};
}

// Returns the largest sample count for which both int calculations stay in range; transcribe also
// relies on it when it narrows the count to int.
std::size_t max_samples(int n_mels) {
  // whisper.cpp pads the audio with 30 s of silence and 200 samples on each
  // side in int arithmetic, and addresses the spectrogram (n_mels rows of one
  // frame per 160 padded samples) with an int index.
  constexpr std::int64_t kPad = 16000 * 30 + 2 * 200;
  // INT_MAX less 480400 leaves 2147003247 samples, about 37 hours at 16 kHz. For models with 80 or
  // 128 mel bands this is the smaller limit.
  const std::int64_t by_padding = INT_MAX - kPad;
  // The lower bound of 1 avoids a division by zero if a model reports no mel bands.
  const std::int64_t frames = INT_MAX / std::max(n_mels, 1);
  // Needs 64 bits: for 80 bands, 26843544 frames times 160 is 4294967040, beyond an int. One frame
  // is held back as a margin.
  const std::int64_t by_spectrogram = (frames - 1) * 160 - kPad;
  // With a huge n_mels the spectrogram limit turns negative; without the clamp to 0 the unsigned
  // result would be enormous.
  return static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(by_padding, by_spectrogram)));
}

}  // namespace whisper_detail

// ---- engine -----------------------------------------------------------------

struct WhisperEngine::WhisperState {
  // Takes ownership of the state and shares the context, which has to outlive it.
  WhisperState(whisper_state* s, std::shared_ptr<whisper_context> c) : raw(s), context(std::move(c)) {}
  // The body runs before the members are destroyed, so the state is freed while its context still
  // exists. raw is null after whisper.cpp has freed the state itself, and the check then prevents
  // a second free.
  ~WhisperState() {
    if (raw != nullptr) whisper_free_state(raw);
  }
  // A copy would free the same state twice.
  WhisperState(const WhisperState&) = delete;
  WhisperState& operator=(const WhisperState&) = delete;

  whisper_state* raw;
  std::shared_ptr<whisper_context> context;
};

WhisperEngine::WhisperEngine(WhisperEngineOptions options) : options_(options) {
  // Without a fixed count the count is chosen at every run, from how busy
  // the machine is then.
}

// The destructor and the moves are defined here, not in the header, because unique_ptr needs the
// complete WhisperState to delete it.
WhisperEngine::~WhisperEngine() { unload_model(); }
WhisperEngine::WhisperEngine(WhisperEngine&&) noexcept = default;
WhisperEngine& WhisperEngine::operator=(WhisperEngine&&) noexcept = default;

std::expected<void, WhisperError> WhisperEngine::load_model(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // c_str() below would end at the NUL and open another file: "/models/gg" followed by a NUL and
  // "ml.bin" would open "/models/gg".
  if (auto at = text.find('\0'); at != std::string::npos) return std::unexpected(WhisperError::null_byte(at));

  // whisper.cpp's loader trusts the file; refuse anything it cannot take.
  if (auto checked = check_whisper_model_file(path); !checked) {
    return std::unexpected(WhisperError::init_error(checked.error()));
  }

  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = true;
  cparams.use_coreml = false;
  cparams.flash_attn = false;
  cparams.gpu_device = 0;
  // With these timestamps off, the other dtw settings have no effect.
  cparams.dtw_token_timestamps = false;
  cparams.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  cparams.dtw_n_top = -1;
  cparams.dtw_aheads = {0, nullptr};
  cparams.dtw_mem_size = std::size_t{128} * 1024 * 1024;

  try {
    // Loads the weights without a state. The state is created separately so that WhisperState owns
    // it and transcribe can replace it without loading the model again.
    whisper_context* raw_context = whisper_init_from_file_with_params_no_state(text.c_str(), cparams);
    if (raw_context == nullptr) return std::unexpected(WhisperError::init_error("whisper.cpp refused the model"));
    // Owned from here on, so the return for a missing state below frees the new context. The
    // previous model has not been touched yet.
    std::shared_ptr<whisper_context> context(raw_context, &whisper_free);
    whisper_state* raw_state = whisper_init_state(raw_context);
    if (raw_state == nullptr) return std::unexpected(WhisperError::init_error("no decoding state"));

    // Commit: the previous model goes only now.
    context_ = context;
    // Frees the old state and, with its shared pointer, the last hold on the old context. Until
    // this point both models are in memory.
    state_.reset();
    state_ = std::make_unique<WhisperState>(raw_state, std::move(context));
    loaded_path_ = path;
    // A first run that no watch announced measures the others' load from here.
    whisper_detail::CpuLoadWindow::instance().note();
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(WhisperError::init_error("out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(WhisperError::init_error(e.what()));
  }
}

std::expected<TranscriptionResult, WhisperError> WhisperEngine::transcribe(std::span<const float> samples,
                                                                           const WhisperInferenceParams& params) {
  // A failed first load also ends here, since state_ is set only at the end of a successful one.
  if (!state_) return std::unexpected(WhisperError::not_loaded());

  // An empty run would make whisper.cpp decode the spectrogram that the
  // previous call left in the state and return that call's text again.
  if (samples.empty()) return TranscriptionResult{"", std::vector<TimedSegment>{}};

  whisper_context* ctx = state_->context.get();
  // The limit depends on the loaded model's mel bands, so it is worked out per call.
  const std::size_t limit = whisper_detail::max_samples(whisper_model_n_mels(ctx));
  // Tested before the scan below so that an oversized span is refused without reading a single
  // sample.
  if (samples.size() > limit) return std::unexpected(WhisperError::too_many_samples(samples.size(), limit));
  // NaN or infinity reaches ggml's assertions and stops the process.
  const auto bad = std::find_if(samples.begin(), samples.end(), [](float s) { return !std::isfinite(s); });
  // The first bad sample decides the reported index.
  if (bad != samples.end()) {
    return std::unexpected(WhisperError::non_finite_sample(static_cast<std::size_t>(bad - samples.begin())));
  }

  // A fixed thread count is passed on as it is. Otherwise the count is measured here, right before
  // the run.
  auto full_params =
      whisper_detail::make_full_params(params, options_.threads > 0 ? options_.threads : whisper_detail::default_thread_count());
  if (!full_params) return std::unexpected(full_params.error());

  try {
    // The cast to int cannot overflow, because the limit above lies below INT_MAX.
    const int rc = whisper_full_with_state(ctx, state_->raw, *full_params, samples.data(),
                                           static_cast<int>(samples.size()));
    if (rc == -7) {
      // whisper.cpp frees the state itself when it cannot grow the decoders'
      // cache: forget it and start a fresh one so that the engine stays usable.
      state_->raw = nullptr;
      whisper_state* fresh = whisper_init_state(ctx);
      if (fresh == nullptr) {
        // Without a state no run is possible; the engine then reports that no model is loaded
        // until the next load_model.
        unload_model();
      } else {
        state_->raw = fresh;
      }
    }
    // The failed run is reported even when a fresh state was made. This return also protects the
    // code below, as state_ may be empty after unload_model().
    if (rc != 0) return std::unexpected(WhisperError::from_return_code(rc));

    const int n = whisper_full_n_segments_from_state(state_->raw);
    // A negative count gives an empty list, and the loop below then does not run.
    std::vector<whisper_detail::RawSegment> raw(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
      // The text pointers belong to the state and are good only until it is changed or freed;
      // assemble_segments copies the texts before this function returns.
      raw[static_cast<std::size_t>(i)] = {whisper_full_get_segment_text_from_state(state_->raw, i),
                                          whisper_full_get_segment_t0_from_state(state_->raw, i),
                                          whisper_full_get_segment_t1_from_state(state_->raw, i)};
    }
    return whisper_detail::assemble_segments(raw);
  } catch (const std::bad_alloc&) {
    // Memory failure and other exceptions become errors of kind Internal, so callers handle them
    // like the rest. The model is not unloaded.
    return std::unexpected(WhisperError::internal("out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(WhisperError::internal(e.what()));
  }
}

// Does nothing harmful when no model is loaded. The state goes first, and the context is freed
// when its last owner lets go.
void WhisperEngine::unload_model() {
  loaded_path_.reset();
  state_.reset();
  context_.reset();
}

void expect_whisper_run() { whisper_detail::CpuLoadWindow::instance().watch(); }

void silence_whisper_logging() {
  // An empty callback is needed, since passing null would bring back whisper.cpp's own printing to
  // stderr. The setting holds for the whole process, not for one engine.
  whisper_log_set([](wsp_ggml_log_level, const char*, void*) {}, nullptr);
}

}  // namespace vellacor::speech_engines
