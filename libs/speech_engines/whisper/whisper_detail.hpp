#pragma once
// The pieces of the Whisper engine that tests and benchmarks look at
// directly: the whisper.cpp parameters of one call and the assembly of the
// segments into a result.
#include <whisper.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "core/utf8.hpp"
#include "speech_engines/whisper/cpu_load.hpp"
#include "speech_engines/whisper/whisper_engine.hpp"

namespace vellacor::speech_engines::whisper_detail {

// The cores the calling thread may run on.
unsigned allowed_cores();
// Threads for a run now: thread_count_for (cpu_load.hpp) over the calling
// thread's allowed cores and what other processes took of them lately.
int default_thread_count();

// Beam search with the engine's settings. The language and prompt pointers
// point into `params`, which must outlive the returned value.
std::expected<whisper_full_params, WhisperError> make_full_params(const WhisperInferenceParams& params,
                                                                  int threads);

struct RawSegment {
  const char* text;  // as whisper.cpp returns it, possibly null
  std::int64_t t0;   // centiseconds
  std::int64_t t1;
};

// Segments in order; the text is their concatenation, trimmed.
std::expected<TranscriptionResult, WhisperError> assemble_segments(std::span<const RawSegment> segments);

using Utf8Fault = core::Utf8Fault;
std::optional<Utf8Fault> find_invalid_utf8(std::string_view text);

// Trims Unicode white space (the White_Space property) at both ends of
// valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// The most samples one whisper.cpp run can take with this many mel bands
// before its int arithmetic over the padded audio and the spectrogram
// overflows.
std::size_t max_samples(int n_mels);

}  // namespace vellacor::speech_engines::whisper_detail
