#pragma once
// Dictations that could not be added to history.db (locked by another
// program, a directory in its place, a full disk) wait beside it, one JSON
// file per entry in `history-pending`, until the history can be written
// again. Their recordings stay where they are, in the recordings directory.
#include <filesystem>
#include <string>
#include <vector>

#include "managers/history/entry.hpp"
#include "managers/history/error.hpp"

namespace vellacor::history {

inline constexpr std::string_view kPendingDirName = "history-pending";

// Writes the entry atomically (temporary file, flush, rename) as
// "<recording file name>.json"; the directory is created for the user alone.
HistoryResult<> write_pending_entry(const std::filesystem::path& dir, const NewEntry& entry);

struct PendingFile {
  std::filesystem::path path;
  NewEntry entry;
};

// Every readable entry in `dir`, oldest first; a file that cannot be read is
// logged and left where it is. A missing directory holds none.
std::vector<PendingFile> read_pending_entries(const std::filesystem::path& dir);

// The JSON forms, for the tests of both directions.
std::string pending_entry_to_json(const NewEntry& entry);
HistoryResult<NewEntry> pending_entry_from_json(std::string_view text);

}  // namespace vellacor::history
