#pragma once
// What a history row is made of: its title, the JSON form of a transcribed
// file's timed segments, and the inputs of the one row writer.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "managers/history/error.hpp"

namespace vellacor::history {

struct FileTranscriptionSegment {
  std::uint32_t index = 0;
  std::string text;
  std::optional<double> start_time_sec;
  std::optional<double> end_time_sec;
};

// Compact JSON array of objects with "index", "text", "start_time_sec",
// "end_time_sec" in this order; a missing or non-finite time is null and an
// integral time keeps its ".0". Fails (JSON error) on text that is not UTF-8.
HistoryResult<std::string> encode_segments(std::span<const FileTranscriptionSegment> segments);

// "March  5, 2025 -  9:05AM" in the local time zone (TZ when set), with
// English month names whatever the locale; "Recording <seconds>" for a time
// outside the calendar's range.
std::string format_history_title(std::int64_t unix_seconds);

// The inputs of HistoryManager::save_entry, in column order. `saved` is not
// an input: new rows are never saved.
struct NewEntry {
  std::string file_name;
  std::int64_t timestamp = 0;
  std::string title;
  std::string transcription_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  std::optional<std::vector<FileTranscriptionSegment>> segments;
  std::optional<std::int64_t> session_id;
};

}  // namespace vellacor::history
