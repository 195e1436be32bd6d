/*
 * Opens and ends meeting sessions in the database and saves the pieces recorded during them. The
 * id returned by open_meeting_session is what the caller hands to save_meeting_segment, to tie a
 * piece to its meeting, and at last to end_meeting_session. A piece is written as a recording
 * first and as a row second, so that a row is not added for a recording that failed to be written.
 * Clean-up of old entries and the update event follow once both exist.
 */
#include <system_error>

#include "core/log.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/history/recordings.hpp"

namespace vellacor::history {

namespace fs = std::filesystem;

namespace {
// Samples per second, used to turn a sample count into a duration: 8000 samples last 0.5 seconds.
// The header written by save_wav_file states the same rate, so the two have to change together.
constexpr double kSegmentRate = 16000.0;
}

std::string meeting_source_shown_name(std::string_view source) {
  if (source == "user") return "Mic";
  if (source == "system") return "System Audio";
  // An unknown source is shown by its own name, so "guest" gives a title starting with "Meeting
  // (guest)".
  return std::string(source);
}

HistoryResult<std::int64_t> HistoryManager::open_meeting_session() const {
  const std::int64_t started = unix_seconds(now());
  auto conn = open_connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = conn->prepare("INSERT INTO meeting_sessions (title, start_timestamp, saved) VALUES (?1, ?2, 0)");
  if (!stmt) return std::unexpected(HistoryError::database(stmt.error()));
  sqlite::Status done = stmt->bind_text(1, format_history_title(started));
  // From here done keeps the first failure: later steps are skipped and the error is reported once
  // at the end.
  if (done) done = stmt->bind_int64(2, started);
  if (done) done = stmt->run();
  if (!done) return std::unexpected(HistoryError::database(done.error()));
  // SQLite keeps the last row id per connection, so it has to be asked of the one that ran the
  // insert.
  return conn->last_insert_rowid();
}

HistoryResult<> HistoryManager::end_meeting_session(std::int64_t id) const {
  const std::int64_t ended = unix_seconds(now());
  auto conn = open_connection();
  if (!conn) return std::unexpected(conn.error());
  // An id without a row matches nothing, which SQLite does not report as an error.
  auto stmt = conn->prepare("UPDATE meeting_sessions SET end_timestamp = ?1 WHERE id = ?2");
  if (!stmt) return std::unexpected(HistoryError::database(stmt.error()));
  sqlite::Status done = stmt->bind_int64(1, ended);
  if (done) done = stmt->bind_int64(2, id);
  if (done) done = stmt->run();
  if (!done) return std::unexpected(HistoryError::database(done.error()));
  return {};
}

HistoryResult<SavedMeetingSegment> HistoryManager::save_meeting_segment(std::span<const float> samples,
                                                                        std::string text, std::string_view source,
                                                                        std::optional<std::int64_t> session_id) const {
  // Two readings on purpose: the row keeps seconds, the file name milliseconds.
  const std::int64_t timestamp = unix_seconds(now());
  const std::int64_t millis = unix_millis(now());
  // The saved file may carry a number when the wanted name is taken, so the returned name is the
  // one to use from here on.
  auto file_name = save_wav_file(recordings_dir_, meeting_segment_file_name(millis), samples);
  if (!file_name) return std::unexpected(file_name.error());

  NewEntry entry{.file_name = *file_name,
                 .timestamp = timestamp,
                 .title = "Meeting (" + meeting_source_shown_name(source) + ") - " + format_history_title(timestamp),
                 .transcription_text = std::move(text),
                 .session_id = session_id};
  if (auto r = save_entry(entry); !r) {
    // Without a row nothing would list this recording, so it is discarded before the error goes
    // back.
    discard_unlisted_recording(*file_name);
    return std::unexpected(r.error());
  }
  if (auto r = cleanup_old_entries(); !r) return std::unexpected(r.error());
  // Sent after the clean-up, so a page that reloads now sees the list as the clean-up left it.
  emit_history_updated();

  SavedMeetingSegment saved{session_id, *file_name, samples.size(), static_cast<double>(samples.size()) / kSegmentRate};
  log::info(kLogTarget, "Saved meeting segment: session_id={}, file_name={}, samples={}, duration_sec={:.3f}, source={}",
            session_id ? std::to_string(*session_id) : std::string("none"), saved.file_name, saved.samples,
            saved.duration_sec, source);
  return saved;
}

}  // namespace vellacor::history
