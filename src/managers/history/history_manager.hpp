#pragma once
// HistoryManager: the one owner of history.db and the recordings directory.
// It keeps no connection, cache or lock: every operation opens its own
// connection and closes it before returning, so one manager is shared freely
// between threads.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "managers/history/entry.hpp"
#include "managers/history/error.hpp"
#include "managers/history/retention.hpp"
#include "utils/sqlite/sqlite.hpp"

namespace vellacor::history {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct SavedMeetingSegment {
  std::optional<std::int64_t> session_id;
  std::string file_name;
  std::size_t samples = 0;
  double duration_sec = 0;
};

// The name a meeting source has in the titles of its segments: "Mic" for
// "user", "System Audio" for "system", else the id itself.
std::string meeting_source_shown_name(std::string_view source);

// Reads the two retention settings fresh on every call; must be safe to call
// from any thread. Wired later by the start-up step to the settings store:
//   [app] { auto s = settings::get_settings(app);
//           return RetentionSettings{<s.recording_retention_period>, s.history_limit}; }
using RetentionSettingsReader = std::function<RetentionSettings()>;

struct HistoryManagerOptions {
  std::optional<desktop::App> app;  // "history-updated" is emitted through it when present
  RetentionSettingsReader retention_settings;
  Clock clock;  // the system clock when empty
  // How often dictations kept for later are offered to the database again.
  std::chrono::milliseconds pending_retry_interval{5000};
};

class HistoryManager {
 public:
  // Creates `recordings` below the application data directory when missing,
  // then opens history.db there and brings its schema to the current version.
  // A database that another program keeps locked, or that cannot be opened
  // at all (a directory in its place), does not fail the creation: the
  // manager logs what is wrong, every history operation answers with it, and
  // the first operation after the cause is gone sets the database up.
  static HistoryResult<HistoryManager> create(const std::filesystem::path& app_data_dir,
                                              HistoryManagerOptions options);

  const std::filesystem::path& recordings_dir() const { return recordings_dir_; }
  const std::filesystem::path& database_path() const { return database_path_; }
  // The application while it exists.
  std::optional<desktop::App> app() const;
  std::chrono::system_clock::time_point now() const { return clock_(); }

  // A fresh connection to history.db for one operation; sets the database up
  // first when that could not be done before.
  HistoryResult<sqlite::Connection> open_connection() const;

  // The dictation save: recording, row, retention, then "history-updated";
  // each step only after the previous one succeeded. A row that cannot be
  // written keeps the dictation for later (recording and text; the error
  // says kept_for_later) and tells the pages with "history-save-failed".
  HistoryResult<> save_transcription(std::vector<float> samples, std::string transcription_text,
                                     std::optional<std::string> post_processed_text,
                                     std::optional<std::string> post_process_prompt) const;

  // The save of a transcribed media file: a copy of `source` in the
  // recordings directory, a row titled "File: <display_name>" with the timed
  // segments, retention, then "history-updated". The source is left in place.
  HistoryResult<> save_file_transcription(const std::filesystem::path& source, std::string_view display_name,
                                          std::string transcription_text,
                                          std::optional<std::vector<FileTranscriptionSegment>> segments) const;

  // Inserts one row. Emits nothing and runs no retention: its callers do.
  // A database found damaged on the way is kept aside and the row goes into
  // a fresh one.
  HistoryResult<> save_entry(const NewEntry& entry) const;

  // Removes a recording that was written for a row that could not be.
  void discard_unlisted_recording(const std::string& file_name) const;

  // Where dictations kept for later wait: beside history.db.
  const std::filesystem::path& pending_dir() const { return pending_dir_; }
  // Adds the dictations kept for later, oldest first, as far as the database
  // takes them; then retention and "history-updated" when any was added.
  // Returns how many were added. Does nothing while another call runs.
  std::size_t add_pending_entries() const;
  bool has_pending_entries() const;

  // Prunes unsaved entries by the current retention rule.
  HistoryResult<> cleanup_old_entries() const;

  // Deletes the rows one by one (each DELETE commits on its own), then each
  // row's recording when present; returns how many files were removed. A
  // failing DELETE stops the run; a file that cannot be removed is logged.
  HistoryResult<std::size_t> delete_entries(std::span<const EntryRef> entries) const;

  // Tells every page that the history changed (JSON null payload).
  void emit_history_updated() const;

  // ---- meeting sessions and their segments (meeting_sessions.cpp) ----------

  // A new meeting_sessions row titled by its start time; its id.
  HistoryResult<std::int64_t> open_meeting_session() const;
  // Stamps the session's end time.
  HistoryResult<> end_meeting_session(std::int64_t id) const;
  // The meeting save: recording, row (under `session_id` when one is open),
  // retention, then "history-updated". A recording whose row could not be
  // written is removed again.
  HistoryResult<SavedMeetingSegment> save_meeting_segment(std::span<const float> samples, std::string text,
                                                          std::string_view source,
                                                          std::optional<std::int64_t> session_id) const;

 private:
  HistoryManager(std::optional<desktop::App> app, std::filesystem::path recordings_dir,
                 std::filesystem::path database_path, RetentionSettingsReader retention_settings, Clock clock,
                 std::chrono::milliseconds pending_retry_interval);
  friend void retry_pending_entries(std::weak_ptr<const HistoryManager> manager);

  // Shared by the copies of the manager: whether history.db is set up.
  struct DatabaseState {
    std::mutex mutex;
    bool ready = false;
  };
  HistoryResult<> ensure_database() const;
  HistoryResult<> insert_entry(const NewEntry& entry) const;
  // Keeps the damaged file aside and sets up a fresh one.
  HistoryResult<> replace_damaged_database(const HistoryError& cause) const;
  // Writes the entry beside the database, or holds it in memory for this
  // run when even that fails.
  void keep_for_later(const NewEntry& entry, const HistoryError& cause) const;
  HistoryResult<bool> has_row_for_recording(const std::string& file_name) const;

  // Shared by the copies of the manager: entries kept in memory, and who
  // is adding them.
  struct PendingState {
    std::mutex adding;
    std::mutex memory_mutex;
    std::vector<NewEntry> memory;
    std::atomic<bool> retrying{false};
  };

  // Held weakly: the manager is itself managed state of that application,
  // and a strong hold would keep both alive for ever.
  std::weak_ptr<desktop::AppCore> app_;
  std::filesystem::path recordings_dir_;
  std::filesystem::path database_path_;
  RetentionSettingsReader retention_settings_;
  Clock clock_;
  std::filesystem::path pending_dir_;
  std::chrono::milliseconds pending_retry_interval_;
  std::shared_ptr<DatabaseState> database_ = std::make_shared<DatabaseState>();
  std::shared_ptr<PendingState> pending_ = std::make_shared<PendingState>();
};

// While dictations wait to be added, offers them to the database again at
// the manager's retry interval until none is left or the manager is gone.
// One such retry runs at a time.
void retry_pending_entries(std::weak_ptr<const HistoryManager> manager);

// Runs save_transcription as a detached task on the runtime's blocking pool;
// a failure is logged as "Failed to save transcription to history: ...",
// handed to `on_failure` when given, and a dictation kept for later is
// retried. The dictation pipeline does not wait; the future is there for
// whoever must.
std::future<void> spawn_save_transcription(std::shared_ptr<const HistoryManager> manager, std::vector<float> samples,
                                           std::string transcription_text,
                                           std::optional<std::string> post_processed_text,
                                           std::optional<std::string> post_process_prompt,
                                           std::function<void(const HistoryError&)> on_failure = {});

std::int64_t unix_seconds(std::chrono::system_clock::time_point t);
std::int64_t unix_millis(std::chrono::system_clock::time_point t);

}  // namespace vellacor::history
