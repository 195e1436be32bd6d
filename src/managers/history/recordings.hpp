#pragma once
// Recording files in the flat `recordings` directory: their names, the WAV
// writer (16 kHz mono 16-bit PCM) and copies of transcribed media files.
//
// Two saves of one kind within the same second (or millisecond) compute the
// same name; every file here is therefore created exclusively, and a name that
// is taken gets "-1", "-2", ... before its extension. The functions return the
// name actually used, which is what the history row must store.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "managers/history/error.hpp"

namespace vellacor::history {

// "vellacor-<seconds>.wav"
std::string dictation_file_name(std::int64_t unix_seconds);
// "vellacor-meeting-<milliseconds>.wav"
std::string meeting_segment_file_name(std::int64_t unix_millis);
// "vellacor-file-<seconds>.<extension>"
std::string transcribed_file_name(std::int64_t unix_seconds, std::string_view extension);

// The extension of a transcribed source file: the text after the last "." of
// the path's final component, or "audio" when there is none, the dot is the
// component's first character, the component is "..", or the text is not
// valid UTF-8. A name ending in "." gives "".
std::string transcribed_file_extension(const std::filesystem::path& source);

// Whether a stored file name is one plain component of the recordings
// directory; anything else could reach outside it and must not be touched.
bool is_plain_file_name(std::string_view name);

// `wanted` with "-<n>" inserted before its extension (n > 0), `wanted` for n = 0.
std::string numbered_file_name(std::string_view wanted, unsigned n);

// The conversion of one float sample to 16-bit PCM: times 32767 in single
// precision, truncated toward zero (saturating, NaN gives 0), clamped.
std::int16_t sample_to_pcm16(float sample);

// Creates the recordings directory when it is missing, for the user alone.
// Fails with a sentence naming the directory and the system's reason (a
// read-only data directory); the history waits for it then.
HistoryResult<> ensure_recordings_dir(const std::filesystem::path& recordings);

// Writes `samples` as a WAV file into `directory` under `wanted_name` or, when
// that is taken, its first free numbered form. Returns the name used. A write
// failure after creation leaves the partial file in place.
HistoryResult<std::string> save_wav_file(const std::filesystem::path& directory, std::string_view wanted_name,
                                         std::span<const float> samples);

// The largest source a copy takes: the largest file that file transcription
// accepts.
inline constexpr std::uint64_t kMaxCopiedFileBytes = 104857600;

// Copies `source` byte for byte into `directory` under `wanted_name` or its
// first free numbered form; returns the name used. Only a regular file of at
// most `max_bytes` is copied: a pipe would hold the copy for ever and a device
// would fill the disk. On failure nothing new stays behind and the error
// carries the file system's text.
HistoryResult<std::string> copy_recording_file(const std::filesystem::path& source,
                                               const std::filesystem::path& directory, std::string_view wanted_name,
                                               std::uint64_t max_bytes = kMaxCopiedFileBytes);

}  // namespace vellacor::history
