/*
 * Keeps recordings on disk together with their rows in an SQLite database, and lets dictation go
 * on while that database cannot be used. A save writes the audio first, then the row, then prunes
 * old entries and tells the desktop layer. A dictation whose row fails is kept in a pending
 * directory, or in memory if that fails too, and is added at start-up, after a later successful
 * save or by a background retry. Queries get their connection from open_connection, which first
 * makes sure the database is initialized. The const methods change shared state through database_
 * and pending_, under the mutexes held there.
 */
#include "managers/history/history_manager.hpp"

#include <algorithm>
#include <thread>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "managers/history/pending.hpp"
#include "managers/history/recordings.hpp"
#include "managers/history/schema.hpp"

namespace vellacor::history {

namespace fs = std::filesystem;

// Rounds down, not toward zero: half a second before the epoch gives -1, where a plain
// duration_cast would give 0.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
std::int64_t unix_millis(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// pending_dir_ is built from the member database_path_, since the parameter has been moved from by
// then. Members are initialized in declaration order, so database_path_ must stay declared before
// pending_dir_.
HistoryManager::HistoryManager(std::optional<desktop::App> app, fs::path recordings_dir, fs::path database_path,
                               RetentionSettingsReader retention_settings, Clock clock,
                               std::chrono::milliseconds pending_retry_interval)
    : app_(app ? app->core() : nullptr),
      recordings_dir_(std::move(recordings_dir)),
      database_path_(std::move(database_path)),
      retention_settings_(std::move(retention_settings)),
      clock_(std::move(clock)),
      pending_dir_(database_path_.parent_path() / kPendingDirName),
      pending_retry_interval_(pending_retry_interval) {}

// Succeeds even when the recordings directory or the database is unavailable; the manager then
// starts with ready unset and ensure_database tries again later. It fails without a retention
// reader, when a damaged database cannot be moved aside, or on an initialization error that is not
// of the unavailable kind.
HistoryResult<HistoryManager> HistoryManager::create(const fs::path& app_data_dir, HistoryManagerOptions options) {
  if (!options.retention_settings)
    return std::unexpected(HistoryError{ErrorSource::message, "No reader for the retention settings"});
  if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };

  fs::path recordings = app_data_dir / "recordings";
  fs::path database = app_data_dir / "history.db";

  // Has to run before the path is moved into the manager; its result is looked at afterwards,
  // because a failure here still returns a manager.
  auto recordings_ready = ensure_recordings_dir(recordings);
  HistoryManager manager(std::move(options.app), std::move(recordings), std::move(database),
                         std::move(options.retention_settings), std::move(options.clock),
                         options.pending_retry_interval);
  if (!recordings_ready) {
    // A read-only data directory: dictation goes on, the history waits.
    log::error(kLogTarget, "{}; starting without history until it can be created", recordings_ready.error().text);
    return manager;
  }
  auto initialized = initialize_database(manager.database_path_);
  if (!initialized && is_damaged_database(initialized.error())) {
    // As with the settings file: the damaged file is kept for the user, and
    // dictation goes on with a fresh history.
    auto aside = keep_damaged_database_aside(manager.database_path_);
    if (!aside) {
      log::error(kLogTarget, "History database {} is damaged ({}) and could not be moved aside: {}",
                 manager.database_path_.string(), initialized.error().message(), aside.error().message());
      return std::unexpected(initialized.error());
    }
    log::error(kLogTarget, "History database {} is damaged ({}); kept it as {} and starting with a fresh database",
               manager.database_path_.string(), initialized.error().message(), aside->string());
    // The second result replaces the first, so the checks below judge the fresh file: it too may
    // turn out to be unavailable.
    initialized = initialize_database(manager.database_path_);
  }
  if (!initialized && is_unavailable_database(initialized.error())) {
    // Dictation does not need the history: start without it and try again
    // at each history operation.
    log::error(kLogTarget, "{}; starting without history until it can be opened",
               unavailable_text(manager.database_path_, initialized.error()).text);
    return manager;
  }
  if (!initialized) return std::unexpected(initialized.error());
  // From here on ensure_database returns at once, until replace_damaged_database clears the flag.
  manager.database_->ready = true;
  // Dictations an earlier run could not add.
  manager.add_pending_entries();
  return manager;
}

// Initializes the database on first need if create could not. The mutex is held throughout, so of
// two threads arriving together one does the work and the other finds ready set. A failure leaves
// ready unset, and the next operation tries again.
HistoryResult<> HistoryManager::ensure_database() const {
  std::lock_guard lock(database_->mutex);
  if (database_->ready) return {};
  // create may have stopped at this very directory before it reached the database, so both steps
  // are repeated here.
  if (auto recordings = ensure_recordings_dir(recordings_dir_); !recordings) return recordings;
  auto initialized = initialize_database(database_path_);
  if (!initialized) {
    if (!is_unavailable_database(initialized.error())) return initialized;
    return std::unexpected(unavailable_text(database_path_, initialized.error()));
  }
  log::info(kLogTarget, "History database {} is available again", database_path_.string());
  database_->ready = true;
  return {};
}

// Opens a new connection per call and leaves it to the caller, whose scope decides when it closes.
HistoryResult<sqlite::Connection> HistoryManager::open_connection() const {
  if (auto ready = ensure_database(); !ready) return std::unexpected(ready.error());
  return open_history_connection(database_path_);
}

// Moves the damaged file aside and creates an empty database in its place. If the move fails, the
// caller gets the original damage back as the error, and the failed move is just logged. The mutex
// keeps ensure_database waiting until the new file is ready.
HistoryResult<> HistoryManager::replace_damaged_database(const HistoryError& cause) const {
  std::lock_guard lock(database_->mutex);
  auto aside = keep_damaged_database_aside(database_path_);
  if (!aside) {
    log::error(kLogTarget, "History database {} is damaged ({}) and could not be moved aside: {}",
               database_path_.string(), cause.message(), aside.error().message());
    return std::unexpected(cause);
  }
  log::error(kLogTarget, "History database {} is damaged ({}); kept it as {} and continuing with a fresh database",
             database_path_.string(), cause.message(), aside->string());
  // Cleared before the attempt: if initialization fails, the next open_connection starts it again
  // instead of trusting a file that was never set up.
  database_->ready = false;
  auto initialized = initialize_database(database_path_);
  if (!initialized) return initialized;
  database_->ready = true;
  return {};
}

// The recording is written before the row because the row must hold the name the file really got.
// An error with kept_for_later set means that the recording is stored and its row waits; errors
// from writing the WAV file or from the cleanup leave it false. After a cleanup error the row
// stays in the database.
HistoryResult<> HistoryManager::save_transcription(std::vector<float> samples, std::string transcription_text,
                                                   std::optional<std::string> post_processed_text,
                                                   std::optional<std::string> post_process_prompt) const {
  const std::int64_t timestamp = unix_seconds(now());
  const std::string title = format_history_title(timestamp);
  // The name actually used: a second save within the same second gets a numbered one.
  auto file_name = save_wav_file(recordings_dir_, dictation_file_name(timestamp), samples);
  if (!file_name) return std::unexpected(file_name.error());

  NewEntry entry{.file_name = std::move(*file_name),
                 .timestamp = timestamp,
                 .title = title,
                 .transcription_text = std::move(transcription_text),
                 .post_processed_text = std::move(post_processed_text),
                 .post_process_prompt = std::move(post_process_prompt)};
  if (auto r = save_entry(entry); !r) {
    HistoryError error = r.error();
    keep_for_later(entry, error);
    error.kept_for_later = true;
    return std::unexpected(std::move(error));
  }
  // The row went in: so can those that waited.
  add_pending_entries();
  if (auto r = cleanup_old_entries(); !r) return r;
  emit_history_updated();
  return {};
}

// Tries the disk first, since an entry in the pending directory outlives the process, while one in
// memory lasts only as long as the application runs. The desktop layer is told in both cases, with
// the cause of the failed row.
void HistoryManager::keep_for_later(const NewEntry& entry, const HistoryError& cause) const {
  if (auto written = write_pending_entry(pending_dir_, entry); written) {
    log::error(kLogTarget, "Could not add the dictation {} to the history ({}); kept it in {} until it can be added",
               entry.file_name, cause.message(), pending_dir_.string());
  } else {
    log::error(kLogTarget,
               "Could not add the dictation {} to the history ({}) nor keep it beside it ({}); holding it until "
               "it can be added while the application runs",
               entry.file_name, cause.message(), written.error().message());
    std::lock_guard lock(pending_->memory_mutex);
    pending_->memory.push_back(entry);
  }
  if (auto a = app()) {
    desktop::Json payload = desktop::Json::object();
    payload["error"] = cause.message();
    payload["kept"] = true;
    a->emit("history-save-failed", std::move(payload));
  }
}

bool HistoryManager::has_pending_entries() const {
  {
    // The lock ends with this block, so the directory is read without holding up keep_for_later.
    std::lock_guard lock(pending_->memory_mutex);
    if (!pending_->memory.empty()) return true;
  }
  return !read_pending_entries(pending_dir_).empty();
}

// Gives true, false or an error. The error must stay distinct from false: add_pending_entries
// inserts on false, so a failed lookup taken for a missing row could add a dictation twice.
HistoryResult<bool> HistoryManager::has_row_for_recording(const std::string& file_name) const {
  auto conn = open_connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = conn->prepare("SELECT 1 FROM transcription_history WHERE file_name = ?1 LIMIT 1");
  if (!stmt) return std::unexpected(HistoryError::database(stmt.error()));
  if (auto bound = stmt->bind_text(1, file_name); !bound) return std::unexpected(HistoryError::database(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(HistoryError::database(row.error()));
  return *row;
}

// Adds waiting dictations, oldest first, and returns how many rows were inserted. Zero also covers
// a run that gave way to another one, or that stopped at its first failure.
std::size_t HistoryManager::add_pending_entries() const {
  // Held across lookup and insert, so two runs cannot both find a row missing and both insert it.
  // A second caller leaves at once instead of waiting, as the running pass is already doing the
  // work.
  std::unique_lock adding(pending_->adding, std::try_to_lock);
  if (!adding) return 0;
  struct Waiting {
    std::optional<fs::path> file;  // none: held in memory
    NewEntry entry;
  };
  std::vector<Waiting> waiting;
  {
    // Copies the entries so that memory_mutex is free during the slow database work; new ones may
    // be kept meanwhile and are left for a later pass.
    std::lock_guard lock(pending_->memory_mutex);
    for (const auto& e : pending_->memory) waiting.push_back({std::nullopt, e});
  }
  for (auto& f : read_pending_entries(pending_dir_)) waiting.push_back({std::move(f.path), std::move(f.entry)});
  if (waiting.empty()) return 0;
  // Stable, so entries from the same second keep their order. With 100 in memory and 90 and 100 on
  // disk, the result is 90, then 100 from memory, then 100 from disk.
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const Waiting& a, const Waiting& b) { return a.entry.timestamp < b.entry.timestamp; });

  std::size_t added = 0;
  for (const auto& w : waiting) {
    // A row that went in while its file could not be removed is not added twice.
    auto present = has_row_for_recording(w.entry.file_name);
    // Row already there: skip the insert and just drop the waiting copy. No row: insert, then
    // drop. Lookup failed: insert is false and the error ends the loop below.
    const bool insert = present && !*present;
    if (insert) {
      // A failed insert is stored in present, so it leaves through the same exit as a failed
      // lookup.
      if (auto saved = save_entry(w.entry); !saved) present = std::unexpected(saved.error());
    }
    if (!present) {
      log::debug(kLogTarget, "Dictations kept for later still cannot be added: {}", present.error().message());
      // Stops instead of trying the rest; this entry and those after it stay where they are for
      // the next pass.
      break;
    }
    std::error_code ec;
    // The waiting copy goes only once the row is in. If the process ends between the two, the next
    // pass finds the row by its file name and removes the copy without inserting again.
    if (w.file) {
      fs::remove(*w.file, ec);
      if (ec) log::warn(kLogTarget, "Could not remove {} after adding it: {}", w.file->string(), ec.message());
    } else {
      std::lock_guard lock(pending_->memory_mutex);
      // Matched by file name, not by position, because the list may have grown since it was
      // copied.
      std::erase_if(pending_->memory, [&](const NewEntry& e) { return e.file_name == w.entry.file_name; });
    }
    if (insert) ++added;
  }
  // Dropping leftovers whose rows already existed changes nothing in the history, so no cleanup
  // and no event follow.
  if (added == 0) return 0;
  log::info(kLogTarget, "Added {} dictation(s) kept while the history could not be written", added);
  // Pruning does not touch the waiting entries, so another pass may start meanwhile.
  adding.unlock();
  if (auto cleaned = cleanup_old_entries(); !cleaned)
    log::warn(kLogTarget, "Failed to clean up old history entries: {}", cleaned.error().message());
  emit_history_updated();
  return added;
}

// Starts a background thread that keeps adding waiting entries until none are left. The retrying
// flag allows one such thread per manager: exchange returns the old value, so a caller that gets
// true knows one is already running.
void retry_pending_entries(std::weak_ptr<const HistoryManager> weak) {
  auto manager = weak.lock();
  if (!manager || manager->pending_->retrying.exchange(true)) return;
  const auto interval = manager->pending_retry_interval_;
  // The thread must not keep the manager alive. It takes a weak pointer and a copy of the
  // interval, which it needs while it holds no manager.
  manager.reset();
  std::thread([weak = std::move(weak), interval] {
    for (;;) {
      std::this_thread::sleep_for(interval);
      // The strong reference lasts for one pass and is gone again during the sleep, so the thread
      // ends at the first wake-up after the manager was destroyed.
      auto m = weak.lock();
      if (!m) return;
      m->add_pending_entries();
      if (m->has_pending_entries()) continue;
      // The flag must drop before the second look. An entry kept in between saw it still set and
      // started no thread, so this one has to notice it. If exchange then returns true, a newer
      // thread has taken over and this one can end.
      m->pending_->retrying.store(false);
      // One kept just now, after the look above, must not wait for the next dictation.
      if (!m->has_pending_entries() || m->pending_->retrying.exchange(true)) return;
    }
  }).detach();
}

// Unlike a dictation, a file whose row cannot be written is not kept for later: its copy is
// removed and the caller gets the error.
HistoryResult<> HistoryManager::save_file_transcription(
    const std::filesystem::path& source, std::string_view display_name, std::string transcription_text,
    std::optional<std::vector<FileTranscriptionSegment>> segments) const {
  const std::int64_t timestamp = unix_seconds(now());
  // A second save within the same second gets a numbered name instead of
  // overwriting the first one's copy.
  auto file_name =
      copy_recording_file(source, recordings_dir_, transcribed_file_name(timestamp, transcribed_file_extension(source)));
  if (!file_name)
    return std::unexpected(HistoryError{ErrorSource::file_system, "Failed to copy audio file: " + file_name.error().text});

  NewEntry entry{.file_name = std::move(*file_name),
                 .timestamp = timestamp,
                 .title = "File: " + std::string(display_name),
                 .transcription_text = std::move(transcription_text),
                 .segments = std::move(segments)};
  if (auto r = save_entry(entry); !r) {
    // entry.file_name is the name this copy really got, so an earlier file from the same second is
    // left alone.
    discard_unlisted_recording(entry.file_name);
    return r;
  }
  if (auto r = cleanup_old_entries(); !r) return r;
  emit_history_updated();
  return {};
}

void HistoryManager::discard_unlisted_recording(const std::string& file_name) const {
  // Without its row nothing lists, plays or prunes the file: it would only
  // fill the disk.
  std::error_code ec;
  // A file that is already gone sets no error code and causes no warning. A failed removal is
  // logged, and the caller still reports the failed row.
  if (fs::remove(recordings_dir_ / file_name, ec); ec)
    log::warn(kLogTarget, "Failed to remove recording {} whose history row could not be written: {}", file_name,
              ec.message());
}

// Makes at most two attempts, the second one only after a damaged database was replaced. If the
// replacement fails, the first error is returned, so the caller learns of the damage itself.
HistoryResult<> HistoryManager::save_entry(const NewEntry& entry) const {
  auto saved = insert_entry(entry);
  // A file damaged below its header passes the start-up check and fails
  // only here; without a fresh file every later dictation would be lost too.
  if (saved || !is_damaged_database(saved.error())) return saved;
  if (auto replaced = replace_damaged_database(saved.error()); !replaced) return saved;
  return insert_entry(entry);
}

// Writes one row on its own connection. Segments are encoded before the statement is prepared, so
// text that is not UTF-8 ends as a JSON error with nothing written.
HistoryResult<> HistoryManager::insert_entry(const NewEntry& entry) const {
  auto conn = open_connection();
  if (!conn) return std::unexpected(conn.error());

  // Stays without a value when the entry has no segments; an empty list becomes "[]", which keeps
  // the two cases apart.
  std::optional<std::string> segments_json;
  if (entry.segments) {
    auto encoded = encode_segments(*entry.segments);
    if (!encoded) return std::unexpected(encoded.error());
    segments_json = std::move(*encoded);
  }

  auto stmt = conn->prepare(
      "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
      "post_processed_text, post_process_prompt, file_transcription_segments, session_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!stmt) return std::unexpected(HistoryError::database(stmt.error()));
  // The first failure of the binds or the step, in order.
  sqlite::Status bound;
  // The list runs in order and ends with the insert itself, so no row is written unless all nine
  // values were bound.
  for (auto step : std::initializer_list<std::function<sqlite::Status()>>{
           [&] { return stmt->bind_text(1, entry.file_name); },
           [&] { return stmt->bind_int64(2, entry.timestamp); },
           [&] { return stmt->bind_int64(3, 0); },
           [&] { return stmt->bind_text(4, entry.title); },
           [&] { return stmt->bind_text(5, entry.transcription_text); },
           [&] { return stmt->bind_optional_text(6, entry.post_processed_text); },
           [&] { return stmt->bind_optional_text(7, entry.post_process_prompt); },
           [&] { return stmt->bind_optional_text(8, segments_json); },
           [&] { return stmt->bind_optional_int64(9, entry.session_id); },
           [&] { return stmt->run(); }}) {
    // Leaving at the first failure keeps its error in bound for the check below; a later success
    // would overwrite it.
    if (bound = step(); !bound) break;
  }
  if (!bound) return std::unexpected(HistoryError::database(bound.error()));

  log::debug(kLogTarget, "Saved transcription to database (session_id: {})",
             entry.session_id ? std::to_string(*entry.session_id) : std::string("none"));
  return {};
}

// Applies the retention settings to unsaved entries. They are read anew on each call, so a changed
// setting takes effect at the next cleanup; with the period never, the database is not even
// opened.
HistoryResult<> HistoryManager::cleanup_old_entries() const {
  const RetentionSettings settings = retention_settings_();
  if (settings.period == RetentionPeriod::never) return {};

  std::vector<UnsavedEntry> unsaved;
  {
    auto conn = open_connection();
    if (!conn) return std::unexpected(conn.error());
    // The segments of a saved meeting session are kept with it, as the page
    // promises for a saved item, and count toward no limit.
    auto stmt = conn->prepare(
        "SELECT id, file_name, timestamp FROM transcription_history WHERE saved = 0 AND (session_id IS NULL OR "
        "session_id NOT IN (SELECT id FROM meeting_sessions WHERE saved != 0)) ORDER BY timestamp DESC");
    if (!stmt) return std::unexpected(HistoryError::database(stmt.error()));
    // The indices are looked up once and checked together, before the loop dereferences them for
    // each row.
    auto id = stmt->column_index("id");
    auto file_name = stmt->column_index("file_name");
    auto timestamp = stmt->column_index("timestamp");
    if (!id || !file_name || !timestamp)
      return std::unexpected(HistoryError{ErrorSource::database, "Missing column in history query"});
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(HistoryError::database(row.error()));
      // A step that succeeds with false marks the end of the rows; a failed step was already
      // returned above.
      if (!*row) break;
      unsaved.push_back({stmt->column_int64(*id), stmt->column_text(*file_name), stmt->column_int64(*timestamp)});
    }
    // The reading connection closes here: it must not hold the file while the rows are deleted.
  }

  const auto doomed = select_entries_to_prune(std::move(unsaved), settings, unix_seconds(now()));
  auto removed = delete_entries(doomed);
  if (!removed) return std::unexpected(removed.error());
  if (*removed > 0) {
    if (settings.period == RetentionPeriod::preserve_limit)
      log::debug(kLogTarget, "Cleaned up {} old history entries by count", *removed);
    else
      log::debug(kLogTarget, "Cleaned up {} old history entries based on retention period", *removed);
  }
  return {};
}

// Deletes each row and then its recording. The result counts the files removed, not the rows:
// three rows of which one has no file left give 2.
HistoryResult<std::size_t> HistoryManager::delete_entries(std::span<const EntryRef> entries) const {
  if (entries.empty()) return 0;
  auto conn = open_connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = conn->prepare("DELETE FROM transcription_history WHERE id = ?1");
  if (!stmt) return std::unexpected(HistoryError::database(stmt.error()));

  std::size_t removed = 0;
  for (const auto& entry : entries) {
    auto deleted = stmt->bind_int64(1, entry.id);
    // Runs only if the bind succeeded, so deleted holds the first failure. The reset comes before
    // that is checked and readies the statement for the next id.
    if (deleted) deleted = stmt->run();
    (void)stmt->reset();
    // A database error ends the whole call, while trouble with a single file below just moves on
    // to the next entry.
    if (!deleted) return std::unexpected(HistoryError::database(deleted.error()));

    // The name comes from the database and is about to be joined to the directory. An absolute
    // path would replace recordings_dir_ altogether and ".." would lead out of it, so for such a
    // name the row goes but no file is touched.
    if (!is_plain_file_name(entry.file_name)) {
      log::warn(kLogTarget, "Not deleting recording with invalid file name: {}", entry.file_name);
      continue;
    }
    const fs::path path = recordings_dir_ / entry.file_name;
    std::error_code ec;
    // A recording that is already gone is no failure; its row is deleted and it is not counted.
    if (!fs::exists(path, ec)) continue;
    if (fs::remove(path, ec); ec) {
      log::error(kLogTarget, "Failed to delete WAV file {}: {}", path.string(), ec.message());
      continue;
    }
    log::debug(kLogTarget, "Deleted old WAV file: {}", path.string());
    ++removed;
  }
  return removed;
}

// The manager holds the application weakly, so this gives nothing once the application is gone or
// when the manager was created without one. Callers then skip their events, and the history works
// on.
std::optional<desktop::App> HistoryManager::app() const {
  if (auto core = app_.lock()) return desktop::App(std::move(core));
  return std::nullopt;
}

void HistoryManager::emit_history_updated() const {
  // The desktop layer queues events and cannot fail to accept one.
  if (auto a = app()) a->emit("history-updated", nullptr);
}

// Runs the save as a dictation task and returns its future. The captured shared_ptr keeps the
// manager alive until the task is done, and the lambda is mutable so that the samples and texts
// can be moved on instead of copied. Errors do not travel through the future: they are logged and
// handed to on_failure, if one was given.
std::future<void> spawn_save_transcription(std::shared_ptr<const HistoryManager> manager, std::vector<float> samples,
                                           std::string transcription_text,
                                           std::optional<std::string> post_processed_text,
                                           std::optional<std::string> post_process_prompt,
                                           std::function<void(const HistoryError&)> on_failure) {
  return core::Runtime::global().spawn_dictation_future(
      [manager = std::move(manager), samples = std::move(samples), text = std::move(transcription_text),
       rewritten = std::move(post_processed_text), prompt = std::move(post_process_prompt),
       on_failure = std::move(on_failure)]() mutable {
        auto r = manager->save_transcription(std::move(samples), std::move(text), std::move(rewritten),
                                             std::move(prompt));
        if (r) return;
        log::error(kLogTarget, "Failed to save transcription to history: {}", r.error().message());
        // Without a kept entry the retry thread would have nothing to add, as when the WAV file
        // itself could not be written.
        if (r.error().kept_for_later) retry_pending_entries(manager);
        if (on_failure) on_failure(r.error());
      });
}

}  // namespace vellacor::history
