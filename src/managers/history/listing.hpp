#pragma once
// Reading the history back for the pages: the flat list of rows and the list
// grouped by meeting session, with their JSON wire forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "managers/history/entry.hpp"
#include "managers/history/error.hpp"
#include "utils/sqlite/sqlite.hpp"

namespace vellacor::history {

class HistoryManager;

struct HistoryEntry {
  std::int64_t id = 0;
  std::string file_name;
  std::int64_t timestamp = 0;
  bool saved = false;
  std::string title;
  std::string transcription_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  std::optional<std::int64_t> session_id;
  std::optional<std::vector<FileTranscriptionSegment>> file_transcription_segments;
};

struct MeetingSession {
  std::int64_t id = 0;
  std::string title;
  std::int64_t start_timestamp = 0;
  std::optional<std::int64_t> end_timestamp;
  bool saved = false;
  std::vector<HistoryEntry> segments;  // oldest first
};

using HistoryItem = std::variant<HistoryEntry, MeetingSession>;

// The columns every entry read selects; callers append FROM and WHERE.
inline constexpr std::string_view kEntryColumns =
    "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, "
    "post_process_prompt, file_transcription_segments, session_id";

// Parses the stored segment column. Elements are objects (unknown members
// ignored, a repeated member refused) or [index, text, start, end] arrays.
HistoryResult<std::vector<FileTranscriptionSegment>> deserialize_file_transcription_segments(std::string_view text);

// Reads the current row of a statement selecting kEntryColumns.
HistoryResult<HistoryEntry> read_entry_row(const sqlite::Statement& stmt);

// Every row, newest first, after the dictations kept for later were offered
// to the database.
HistoryResult<std::vector<HistoryEntry>> list_history_entries(const HistoryManager& manager);
// Individual rows and meeting sessions (rows inside), newest first.
HistoryResult<std::vector<HistoryItem>> list_history_items(const HistoryManager& manager);

// Stable: equal times keep their order.
void sort_history_items(std::vector<HistoryItem>& items);

nlohmann::ordered_json to_json(const HistoryEntry& entry);
nlohmann::ordered_json to_json(const MeetingSession& session);
nlohmann::ordered_json to_json(const HistoryItem& item);

}  // namespace vellacor::history
