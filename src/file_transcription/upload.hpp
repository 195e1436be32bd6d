#pragma once
// Transcription of a whole file by the remote service: presign, PUT the
// bytes, complete. Blocking: runs on the command's worker.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "file_transcription/segment.hpp"
#include "settings/app_settings.hpp"
#include "utils/network/http_client.hpp"

namespace vellacor::file_transcription {

inline constexpr std::string_view kProgressEvent = "file-transcription-progress";

// The largest file a file transcription takes, on every route.
inline constexpr std::uint64_t kMaxFileBytes = 104857600;

// The Content-Type sent for an extension, compared exactly as written.
std::string_view content_type_for_extension(const std::optional<std::string>& extension);

// Emits {"stage": stage} to every window; an emit failure is ignored.
void emit_file_transcription_progress(const desktop::App& app, std::string_view stage);

// How long each request of the exchange may wait: for its connection, and
// for any byte either way once connected. The service answers "complete"
// only when it has transcribed the whole file, so that wait is longer.
struct UploadLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds stall{60'000};
  std::chrono::milliseconds processing_stall{600'000};
};

// `upload_base` is the service's origin (not empty). Returns the service's
// chunks as segments sorted by chunk index, or a sentence for the user. Only
// a regular file of at most kMaxFileBytes is sent. A cancel of `cancel` (may
// be null) ends the request under way and the exchange.
std::expected<std::vector<TranscriptionSegment>, std::string> upload_and_transcribe_file(
    const desktop::App& app, const std::string& path, std::string upload_base, const settings::AppSettings& settings,
    const UploadLimits& limits = {}, std::shared_ptr<network::CancelToken> cancel = nullptr);

}  // namespace vellacor::file_transcription
