#pragma once
// What the application and the media decoder library agree on: the library's
// file name and its one entry point. Both are built together, so the entry
// may pass the result type itself; it never throws.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vellacor::file_transcription {

using DecodeResult = std::expected<std::vector<float>, std::string>;

inline constexpr char kMediaDecoderLibrary[] = "libvellacor_media_decoder.so";
inline constexpr char kMediaDecodeEntry[] = "vellacor_media_decode";

using MediaDecodeEntry = void (*)(const char* path, std::int64_t max_seconds, DecodeResult* out) noexcept;

}  // namespace vellacor::file_transcription
