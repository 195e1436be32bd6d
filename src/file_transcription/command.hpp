#pragma once
// One audio or video file from disk to timed text: checks, then the upload,
// streaming or local route.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "file_transcription/segment.hpp"
#include "remote_stt/config.hpp"

namespace vellacor::file_transcription {

inline constexpr std::uint64_t kMaxFileBytes = 104857600;
// The streaming route sends the decoded audio in binary messages of this
// many samples (one second), the last one shorter.
inline constexpr std::size_t kStreamedPieceSamples = 16000;

// The on-device engine as the local route needs it; the application binds it
// to the shared TranscriptionManager.
struct LocalTranscriber {
  std::function<void()> initiate_model_load;
  // 16 kHz mono samples to text; `unload_after` allows the immediate unload.
  std::function<std::expected<std::string, std::string>(std::vector<float> samples, bool unload_after)> transcribe;
};

// The service's HTTP origin derived from its configuration; empty when none
// can be derived.
std::string derive_upload_base(const std::optional<remote_stt::RemoteServiceConfig>& config);

// Decoding and the streaming or local transcription; blocking.
std::expected<std::string, std::string> file_transcription_job(const desktop::App& app, const std::string& path,
                                                              const LocalTranscriber& local);

// The whole command; blocking, run as a task of the asynchronous runtime.
std::expected<std::vector<TranscriptionSegment>, std::string> transcribe_audio_file(const desktop::App& app,
                                                                                   const std::string& path,
                                                                                   const LocalTranscriber& local);

}  // namespace vellacor::file_transcription
