#pragma once
// The optional "fileTranscriptionSegments" argument as history segments.
#include <optional>
#include <vector>

#include "commands/dispatcher.hpp"
#include "managers/history/entry.hpp"

namespace vellacor::commands {

// Absent or null: an empty list, since a transcribed file always stores one.
// Each item is an object that needs "index" (u32) and "text", the two times
// absent or null, or an array of the four fields in order. A failure is the
// page's argument error text.
std::expected<std::optional<std::vector<history::FileTranscriptionSegment>>, std::string>
read_file_transcription_segments(const Args& args);

}  // namespace vellacor::commands
