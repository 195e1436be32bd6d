#pragma once
// The entry point of the media decoder module (libvellacor_media_decoder.so),
// which the application loads on the first file it decodes.
#include <atomic>
#include <string>
#include <vector>

// Fills `samples` (mono, 16000 Hz) and returns true, or fills `error` with the
// message decode_media_file gives and returns false. `stop` (may be null) is
// looked at between reads. Throws nothing.
using VellacorDecodeMediaFile = bool(const char* path, long long max_seconds, const std::atomic<bool>* stop,
                                     std::vector<float>* samples, std::string* error) noexcept;
inline constexpr char kVellacorDecodeMediaFileSymbol[] = "vellacor_decode_media_file";
inline constexpr char kVellacorMediaDecoderLibrary[] = "libvellacor_media_decoder.so";

extern "C" VellacorDecodeMediaFile vellacor_decode_media_file;
