#include "file_transcription/media_decode.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "file_transcription/block_resampler.hpp"
#include "file_transcription/media_decoder_entry.hpp"

namespace vellacor::file_transcription {
namespace {

// The decoder library lies beside the library or executable holding this
// code; a build tree's test executables find it where it was built.
std::expected<MediaDecodeEntry, std::string> load_decoder() {
  static std::mutex mutex;
  static MediaDecodeEntry entry = nullptr;
  std::lock_guard lock(mutex);
  if (entry) return entry;
  std::vector<std::filesystem::path> candidates;
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&load_decoder), &self) != 0 && self.dli_fname)
    candidates.push_back(std::filesystem::path(self.dli_fname).parent_path() / kMediaDecoderLibrary);
  candidates.emplace_back(VELLACOR_MEDIA_DECODER_PATH);
  std::string why = "not found";
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec)) continue;
    void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* e = dlerror();
      why = e ? e : "unknown error";
      continue;
    }
    if (auto* found = reinterpret_cast<MediaDecodeEntry>(dlsym(library, kMediaDecodeEntry))) {
      entry = found;
      return entry;
    }
    why = fmt::format("{} lacks {}", candidate.string(), kMediaDecodeEntry);
  }
  return std::unexpected(fmt::format("Failed to load the media decoder: {}", why));
}

}  // namespace

std::expected<std::vector<float>, std::string> decode_media_file(const std::string& path,
                                                                 std::chrono::seconds max_duration) {
  auto entry = load_decoder();
  if (!entry) return std::unexpected(entry.error());
  DecodeResult result = std::unexpected(std::string("Decode error: no result"));
  (*entry)(path.c_str(), max_duration.count(), &result);
  return result;
}

std::expected<std::vector<float>, std::string> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  auto resampler = detail::BlockResampler::create(rate);
  if (!resampler) return std::unexpected(resampler.error());
  std::vector<float> out;
  out.reserve(samples.size() * kTargetRate / rate + kResampleBlock);
  if (auto r = resampler->push(samples, out); !r) return std::unexpected(r.error());
  if (auto r = resampler->finish(out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace vellacor::file_transcription
