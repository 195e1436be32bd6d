#pragma once
// Audio or video file on disk to the system's internal form: mono float
// samples in -1..1 at 16000 Hz.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellacor::file_transcription {

inline constexpr std::uint32_t kTargetRate = 16000;
inline constexpr std::size_t kResampleBlock = 1024;

// The longest audio a file may hold: about 460 MB of samples at 16000 Hz.
inline constexpr std::chrono::seconds kMaxDecodedDuration{2 * 60 * 60};

inline constexpr std::string_view kDecodeStopped = "Decoding was stopped";

// Decodes the first usable audio track of the file, mixed to mono and brought
// to 16000 Hz as it is decoded. Never empty on success; a track longer than
// `max_duration` is refused, and so is anything but a regular file (a pipe or
// a device never ends). Once `stop` (may be null) turns true, decoding ends
// with kDecodeStopped.
std::expected<std::vector<float>, std::string> decode_media_file(const std::string& path,
                                                                 std::chrono::seconds max_duration = kMaxDecodedDuration,
                                                                 const std::atomic<bool>* stop = nullptr);

// Mono samples at `rate` to 16000 Hz, in fixed input blocks of 1024 samples;
// a final partial block is zero-padded and only its share of output is kept.
std::expected<std::vector<float>, std::string> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

}  // namespace vellacor::file_transcription
