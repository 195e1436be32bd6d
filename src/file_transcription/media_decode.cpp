/*
 * Turns a media file, or mono samples at another rate, into 16000 Hz mono floats. File decoding
 * goes through a function looked up at run time in a separate module, so the first decode pays for
 * loading it and later ones reuse the pointer. Resampling raw samples runs here and needs no
 * module. Failures come back as error strings.
 */
#include "file_transcription/media_decode.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "file_transcription/block_resampler.hpp"
#include "file_transcription/media_decoder_module.hpp"

namespace vellacor::file_transcription {
namespace {

// The decoder module: beside the library or executable holding this code (the
// application's directory), else where the build put it.
std::expected<VellacorDecodeMediaFile*, std::string> load_decoder() {
  static std::once_flag once;
  static VellacorDecodeMediaFile* entry = nullptr;
  static std::string failure;
  // Concurrent first callers wait here for one load. A failed load also counts as done, so its
  // message is returned until the process ends.
  std::call_once(once, [] {
    std::vector<std::filesystem::path> candidates;
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&load_decoder), &self) != 0 && self.dli_fname != nullptr)
      candidates.push_back(std::filesystem::path(self.dli_fname).parent_path() / kVellacorMediaDecoderLibrary);
    candidates.emplace_back(VELLACOR_MEDIA_DECODER_BUILT);
    for (const auto& candidate : candidates) {
      std::error_code ec;
      if (!std::filesystem::exists(candidate, ec)) continue;
      // Local: its FFmpeg symbols stay out of the global scope.
      void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      // A candidate that exists but won't load ends the search; the next path is tried only when a
      // file is absent.
      if (library == nullptr) {
        failure = dlerror();
        return;
      }
      // The library is never closed, since entry points into it.
      entry = reinterpret_cast<VellacorDecodeMediaFile*>(dlsym(library, kVellacorDecodeMediaFileSymbol));
      if (entry == nullptr) failure = dlerror();
      return;
    }
    failure = fmt::format("{} not found", kVellacorMediaDecoderLibrary);
  });
  if (entry == nullptr) return std::unexpected(fmt::format("Failed to load the media decoder: {}", failure));
  return entry;
}

}  // namespace

std::expected<std::vector<float>, std::string> decode_media_file(const std::string& path,
                                                                 std::chrono::seconds max_duration,
                                                                 const std::atomic<bool>* stop) {
  auto decode = load_decoder();
  if (!decode) return std::unexpected(decode.error());
  std::vector<float> samples;
  std::string error;
  // The module fills these C++ objects directly, so both sides must agree on their layout. Samples
  // gathered before a failure are dropped.
  if (!(**decode)(path.c_str(), static_cast<long long>(max_duration.count()), stop, &samples, &error))
    return std::unexpected(std::move(error));
  return samples;
}

std::expected<std::vector<float>, std::string> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  auto resampler = BlockResampler::create(rate);
  if (!resampler) return std::unexpected(resampler.error());
  std::vector<float> out;
  // Multiplying first matters in integers: 20480 samples at 44100 Hz reserve 7430 + 1024, while
  // 16000 / 44100 alone would be 0.
  out.reserve(samples.size() * kTargetRate / rate + kResampleBlock);
  if (auto r = resampler->push(samples, out); !r) return std::unexpected(r.error());
  if (auto r = resampler->finish(out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace vellacor::file_transcription
