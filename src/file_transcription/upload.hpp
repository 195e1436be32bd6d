#pragma once
// Transcription of a whole file by the remote service: presign, PUT the
// bytes, complete. Blocking: runs on the command's worker.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "file_transcription/segment.hpp"
#include "settings/app_settings.hpp"

namespace vellacor::file_transcription {

inline constexpr std::string_view kProgressEvent = "file-transcription-progress";

// The Content-Type sent for an extension, compared exactly as written.
std::string_view content_type_for_extension(const std::optional<std::string>& extension);

// Emits {"stage": stage} to every window; an emit failure is ignored.
void emit_file_transcription_progress(const desktop::App& app, std::string_view stage);

// `upload_base` is the service's origin (not empty). Returns the service's
// chunks as segments sorted by chunk index, or a sentence for the user.
std::expected<std::vector<TranscriptionSegment>, std::string> upload_and_transcribe_file(
    const desktop::App& app, const std::string& path, std::string upload_base, const settings::AppSettings& settings);

}  // namespace vellacor::file_transcription
