/*
 * Serves the history page: listing, marking as saved, renaming, deleting, retention settings and
 * finding recordings. Each command is registered through a wrapper that fetches the history
 * manager, then decodes its own arguments and does the work here or through the listing functions.
 * The helpers that change rows open a connection per call and announce the update only after their
 * last statement succeeded. A file name, whether stored or sent by the page, must be a plain name
 * before it is joined to the recordings directory.
 */
#include "commands/history.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/log.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/history/listing.hpp"
#include "managers/meeting/meeting_manager.hpp"
#include "managers/history/recordings.hpp"
#include "settings/settings.hpp"

namespace vellacor::commands {

namespace {

namespace fs = std::filesystem;
using desktop::App;
using history::HistoryError;
using history::HistoryManager;
using history::is_plain_file_name;
using history::kLogTarget;

constexpr std::string_view kSessionStillRecording =
    "This meeting is still being recorded. Stop the meeting before deleting it.";

// The answer of a command that succeeds with nothing to report: JSON null.
CommandResult nothing() { return Json(nullptr); }

// Overloaded for the history and the SQLite error types, so a helper can return either in the same
// way. Only the message goes on to the page.
std::unexpected<std::string> fail(const HistoryError& e) { return std::unexpected(e.message()); }
std::unexpected<std::string> fail(const sqlite::Error& e) { return std::unexpected(e.message); }

// Reads the named arguments, fetches the manager and runs `body`.
template <typename F>
Body with_manager(F body) {
  // The closure keeps its own copy of `body`, since it outlives the registration. The manager is
  // fetched first, so a missing one is reported before any bad argument, and the local pointer
  // keeps it alive while `body` uses the reference.
  return [body](const App& app, const Args& a) -> CommandResult {
    auto manager = state<HistoryManager>(app, a.command(), "history_manager");
    if (!manager) return std::unexpected(manager.error());
    return body(**manager, a);
  };
}

// Reads the current mark and writes its opposite, so an id without a row is an error here. A table
// name cannot be bound as a parameter and goes into the SQL text; callers must pass fixed names,
// never text from a page. `what` is only for the log.
CommandResult toggle_saved(const HistoryManager& m, std::string_view table, std::string_view what, std::int64_t id) {
  auto conn = m.open_connection();
  if (!conn) return fail(conn.error());
  bool now_saved = false;
  {
    // The enclosing block ends the read statement's life before the update is prepared.
    auto read = conn->prepare(fmt::format("SELECT saved FROM {} WHERE id = ?1", table));
    if (!read) return fail(read.error());
    if (auto b = read->bind_int64(1, id); !b) return fail(b.error());
    // A step has three outcomes: an error, true when there is a row, and false when there is none.
    auto row = read->step();
    if (!row) return fail(row.error());
    if (!*row) return std::unexpected(std::string("Query returned no rows"));
    // A stored 0 becomes true and is written back as 1; any other value becomes false and is
    // written as 0.
    now_saved = read->column_int64(0) == 0;
  }

  auto write = conn->prepare(fmt::format("UPDATE {} SET saved = ?1 WHERE id = ?2", table));
  if (!write) return fail(write.error());
  if (auto b = write->bind_int64(1, now_saved ? 1 : 0); !b) return fail(b.error());
  if (auto b = write->bind_int64(2, id); !b) return fail(b.error());
  if (auto r = write->run(); !r) return fail(r.error());
  log::debug(kLogTarget, "Toggled saved status for {} {}: {}", what, id, now_saved);
  m.emit_history_updated();
  return nothing();
}

// The title is bound, not pasted into the SQL, so quotes in it need no care. Unlike toggling, an
// id without a row is no error: the update matches nothing and the command succeeds.
CommandResult rename_session(const HistoryManager& m, std::int64_t id, const std::string& title) {
  auto conn = m.open_connection();
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare("UPDATE meeting_sessions SET title = ?1 WHERE id = ?2");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind_text(1, title); !b) return fail(b.error());
  if (auto b = stmt->bind_int64(2, id); !b) return fail(b.error());
  if (auto r = stmt->run(); !r) return fail(r.error());
  log::debug(kLogTarget, "Renamed meeting session {} to '{}'", id, title);
  m.emit_history_updated();
  return nothing();
}

// The entry as the listing would read it; nothing when no row has the id.
history::HistoryResult<std::optional<history::HistoryEntry>> find_entry(const HistoryManager& m, std::int64_t id) {
  auto conn = m.open_connection();
  if (!conn) return std::unexpected(conn.error());
  // The column list and the row reader used below belong together, so a change to one has to be
  // matched in the other.
  auto stmt = conn->prepare(std::string(history::kEntryColumns) + "\nFROM transcription_history WHERE id = ?1");
  if (!stmt) return std::unexpected(HistoryError::database(stmt.error()));
  if (auto b = stmt->bind_int64(1, id); !b) return std::unexpected(HistoryError::database(b.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(HistoryError::database(row.error()));
  // A successful but empty result, so that the caller can tell a missing row from a failed query.
  if (!*row) return std::optional<history::HistoryEntry>();
  auto entry = history::read_entry_row(*stmt);
  if (!entry) return std::unexpected(entry.error());
  return std::optional<history::HistoryEntry>(std::move(*entry));
}

// Failures are logged and not returned, so a recording that cannot be deleted does not keep its
// row in the history.
void remove_recording(const fs::path& path, std::string_view label) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  // A false result without an error code means the file vanished after the check above, which is
  // what was wanted and is not logged.
  if (!fs::remove(path, ec) && ec) log::error(kLogTarget, "Failed to delete {} {}: {}", label, path.string(), ec.message());
}

// The row is read before it is deleted because it holds the name of the recording. If that read
// fails, neither the file nor the row is touched. An id without a row has no file to remove,
// deletes nothing and still succeeds.
CommandResult delete_entry(const HistoryManager& m, std::int64_t id) {
  auto conn = m.open_connection();
  if (!conn) return fail(conn.error());
  auto entry = find_entry(m, id);
  if (!entry) return fail(entry.error());
  // A stored name that is not a plain component is never followed outside
  // the recordings directory; the row still goes.
  if (*entry && is_plain_file_name((*entry)->file_name))
    remove_recording(m.recordings_dir() / (*entry)->file_name, "audio file");

  auto stmt = conn->prepare("DELETE FROM transcription_history WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind_int64(1, id); !b) return fail(b.error());
  if (auto r = stmt->run(); !r) return fail(r.error());
  log::debug(kLogTarget, "Deleted history entry with id: {}", id);
  m.emit_history_updated();
  return nothing();
}

// For statements whose one parameter is the id and whose rows, if any, are not needed.
sqlite::Status run_with_id(sqlite::Connection& conn, std::string_view sql, std::int64_t id) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_int64(1, id); !b) return b;
  return stmt->run();
}

// Refuses while the session is being recorded, then collects the names of its recordings, deletes
// those files, and last removes the segment rows and the session row.
CommandResult delete_session(const HistoryManager& m, std::int64_t id) {
  // Its segments still arrive: every later insert would break the foreign
  // key. A session that is not open now can never be reopened.
  if (auto app = m.app()) {
    // The check needs both the application and its meeting manager; when either is absent, the
    // deletion goes ahead.
    if (auto meeting = managers::meeting::lookup_meeting_manager_state(*app);
        meeting && meeting->current_session_id() == id)
      return std::unexpected(std::string(kSessionStillRecording));
  }
  auto conn = m.open_connection();
  if (!conn) return fail(conn.error());
  // Collected in full before any file is removed, so a failed read leaves the recordings as they
  // were.
  std::vector<std::string> names;
  {
    auto stmt = conn->prepare("SELECT file_name FROM transcription_history WHERE session_id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind_int64(1, id); !b) return fail(b.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      names.push_back(stmt->column_text(0));
    }
  }
  for (const auto& name : names)
    if (is_plain_file_name(name)) remove_recording(m.recordings_dir() / name, "WAV file");

  // The segments go first: they refer to the session by its id, and the foreign key would be
  // broken if the session went before them.
  if (auto r = run_with_id(*conn, "DELETE FROM transcription_history WHERE session_id = ?1", id); !r)
    return fail(r.error());
  if (auto r = run_with_id(*conn, "DELETE FROM meeting_sessions WHERE id = ?1", id); !r) return fail(r.error());
  // Counts the rows that were found, including those whose stored name was not plain and whose
  // file was therefore left alone.
  log::debug(kLogTarget, "Deleted meeting session {} and its {} segments", id, names.size());
  m.emit_history_updated();
  return nothing();
}

// Changes the settings and applies the new rule at once, so older entries need not wait for a
// later cleanup. If both the cleanup and the settings write fail, the page sees the cleanup error.
CommandResult change_retention(const HistoryManager& m, const std::function<void(settings::AppSettings&)>& change) {
  auto report = settings::update_settings([&](settings::AppSettings& s) {
    change(s);
    return true;
  });
  if (auto r = m.cleanup_old_entries(); !r) return fail(r.error());
  if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
  return nothing();
}

// The name is checked before the join because joining an absolute path would replace the
// recordings directory altogether. Whether the file exists is left to the caller.
std::expected<fs::path, std::string> recording_path(const HistoryManager& m, const std::string& name) {
  if (!is_plain_file_name(name)) return std::unexpected(std::string("Invalid file path"));
  return m.recordings_dir() / name;
}

}  // namespace

void register_history_commands(CommandTable& t) {
  t.add("get_history_entries", Mode::async, with_manager([](const HistoryManager& m, const Args&) -> CommandResult {
          auto entries = history::list_history_entries(m);
          if (!entries) return fail(entries.error());
          // Starts as an array, so an empty history is answered with `[]` and not with null.
          Json out = Json::array();
          for (const auto& e : *entries) out.push_back(Json(history::to_json(e)));
          return out;
        }));
  t.add("get_history_items", Mode::async, with_manager([](const HistoryManager& m, const Args&) -> CommandResult {
          auto items = history::list_history_items(m);
          if (!items) return fail(items.error());
          Json out = Json::array();
          for (const auto& i : *items) out.push_back(Json(history::to_json(i)));
          return out;
        }));
  t.add("toggle_history_entry_saved", Mode::async,
        with_manager([](const HistoryManager& m, const Args& a) -> CommandResult {
          auto id = a.get<std::int64_t>("id");
          if (!id) return std::unexpected(id.error());
          // The table is fixed here, and the page supplies only the id.
          return toggle_saved(m, "transcription_history", "entry", *id);
        }));
  t.add("toggle_meeting_session_saved", Mode::async,
        with_manager([](const HistoryManager& m, const Args& a) -> CommandResult {
          auto id = a.get<std::int64_t>("session_id");
          // The page sends this as `sessionId`; the name is converted before the lookup.
          if (!id) return std::unexpected(id.error());
          return toggle_saved(m, "meeting_sessions", "meeting session", *id);
        }));
  t.add("rename_meeting_session", Mode::async, with_manager([](const HistoryManager& m, const Args& a) -> CommandResult {
          auto id = a.get<std::int64_t>("session_id");
          if (!id) return std::unexpected(id.error());
          auto title = a.get<std::string>("new_title");
          if (!title) return std::unexpected(title.error());
          return rename_session(m, *id, *title);
        }));
  t.add("delete_history_entry", Mode::async, with_manager([](const HistoryManager& m, const Args& a) -> CommandResult {
          auto id = a.get<std::int64_t>("id");
          if (!id) return std::unexpected(id.error());
          return delete_entry(m, *id);
        }));
  t.add("delete_meeting_session", Mode::async, with_manager([](const HistoryManager& m, const Args& a) -> CommandResult {
          auto id = a.get<std::int64_t>("session_id");
          if (!id) return std::unexpected(id.error());
          return delete_session(m, *id);
        }));
  t.add("update_history_limit", Mode::async, with_manager([](const HistoryManager& m, const Args& a) -> CommandResult {
          auto limit = a.get<std::uint64_t>("limit");
          if (!limit) return std::unexpected(limit.error());
          // Decoded as unsigned, so a negative limit was refused before the settings are touched.
          return change_retention(m, [&](settings::AppSettings& s) { s.history_limit = *limit; });
        }));
  t.add("update_recording_retention_period", Mode::async,
        with_manager([](const HistoryManager& m, const Args& a) -> CommandResult {
          auto text = a.get<std::string>("period");
          if (!text) return std::unexpected(text.error());
          // The text must name a known period; otherwise the error repeats it and the settings
          // stay as they are.
          auto period = settings::enum_from_text<settings::RecordingRetentionPeriod>(*text);
          if (!period) return std::unexpected("Invalid retention period: " + *text);
          return change_retention(m, [&](settings::AppSettings& s) { s.recording_retention_period = *period; });
        }));
  t.add("reveal_audio_file", Mode::async, with_manager([](const HistoryManager& m, const Args& a) -> CommandResult {
          auto name = a.get<std::string>("file_name");
          if (!name) return std::unexpected(name.error());
          auto path = recording_path(m, *name);
          if (!path) return std::unexpected(path.error());
          // The manager can outlive the application, so the application is asked for at the time
          // of the call and may be gone.
          auto app = m.app();
          if (!app) return std::unexpected(std::string("Failed to reveal file: the application has ended"));
          std::error_code ec;
          // Resolving the path requires the file to exist, so a missing recording is reported here
          // before the desktop is asked to show anything. Links are resolved too.
          auto canonical = fs::canonical(*path, ec);
          if (ec) return std::unexpected("Failed to reveal file: " + ec.message());
          if (auto r = app->reveal_path(canonical); !r) return std::unexpected("Failed to reveal file: " + r.error());
          return nothing();
        }));
  t.add("get_audio_file_path", Mode::async, with_manager([](const HistoryManager& m, const Args& a) -> CommandResult {
          auto name = a.get<std::string>("file_name");
          if (!name) return std::unexpected(name.error());
          auto path = recording_path(m, *name);
          if (!path) return std::unexpected(path.error());
          // Only builds the path; a recording that has since been deleted still gets an answer.
          return Json(path->string());
        }));
}

}  // namespace vellacor::commands
