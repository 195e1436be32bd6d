#pragma once
// One audio or video file from disk to timed text: checks, then the upload,
// streaming or local route.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "file_transcription/segment.hpp"
#include "file_transcription/upload.hpp"
#include "remote_stt/config.hpp"
#include "utils/network/http_client.hpp"

namespace vellacor::file_transcription {

// The streaming route sends the decoded audio in binary messages of this
// many samples (one second), the last one shorter.
inline constexpr std::size_t kStreamedPieceSamples = 16000;

// The answer of a file transcription stopped through its cancel token.
inline constexpr std::string_view kCancelledText = "File transcription cancelled";

// The on-device engine as the local route needs it; the application binds it
// to the shared TranscriptionManager.
struct LocalTranscriber {
  std::function<void()> initiate_model_load;
  // 16 kHz mono samples to text; `unload_after` allows the immediate unload;
  // the engine may give up once `stop` (may be null) turns true.
  std::function<std::expected<std::string, std::string>(std::vector<float> samples, bool unload_after,
                                                        const std::atomic<bool>* stop)>
      transcribe;
};

// The service's HTTP origin derived from its configuration; empty when none
// can be derived.
std::string derive_upload_base(const std::optional<remote_stt::RemoteServiceConfig>& config);

// Decoding and the streaming or local transcription; blocking. A cancel of
// `cancel` (may be null) stops decoding, the remote session or the engine.
std::expected<std::string, std::string> file_transcription_job(
    const desktop::App& app, const std::string& path, const LocalTranscriber& local,
    const std::shared_ptr<network::CancelToken>& cancel = nullptr);

// The whole command; blocking, run as a task of the asynchronous runtime.
// Once `cancel` (may be null) is cancelled, whatever route runs stops as soon
// as it can and the answer is kCancelledText.
std::expected<std::vector<TranscriptionSegment>, std::string> transcribe_audio_file(
    const desktop::App& app, const std::string& path, const LocalTranscriber& local,
    std::shared_ptr<network::CancelToken> cancel = nullptr);

}  // namespace vellacor::file_transcription
