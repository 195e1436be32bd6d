/*
 * Opens the history database and brings its schema up to date, with SQLite's user_version as the
 * record of what has been applied. initialize_database runs the steps in a fixed order: open,
 * probe, convert an older tracking table into user_version, then run the migrations above that
 * number. Errors carry their SQLite code, from which the two predicates tell a damaged file from
 * one that is merely unavailable. A damaged file can then be renamed away together with its
 * journals.
 */
#include "managers/history/schema.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <system_error>

#include "core/log.hpp"

namespace vellacor::history {

// Must stay in ascending version order, as run_migrations takes the last version as the target.
// The ADD COLUMN statements fail when repeated, so each may run only once per database. The column
// added in 5 has no default: with foreign keys on, SQLite accepts an added REFERENCES column only
// if its default is NULL.
const std::array<Migration, 6> kMigrations = {{
    {1,
     "CREATE TABLE IF NOT EXISTS transcription_history (\n"
     "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
     "            file_name TEXT NOT NULL,\n"
     "            timestamp INTEGER NOT NULL,\n"
     "            saved BOOLEAN NOT NULL DEFAULT 0,\n"
     "            title TEXT NOT NULL,\n"
     "            transcription_text TEXT NOT NULL\n"
     "        );"},
    {2, "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;"},
    {3, "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;"},
    {4,
     "CREATE TABLE IF NOT EXISTS meeting_sessions (\n"
     "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
     "            title TEXT NOT NULL,\n"
     "            start_timestamp INTEGER NOT NULL,\n"
     "            end_timestamp INTEGER,\n"
     "            saved BOOLEAN NOT NULL DEFAULT 0\n"
     "        );"},
    {5, "ALTER TABLE transcription_history ADD COLUMN session_id INTEGER REFERENCES meeting_sessions(id);"},
    {6, "ALTER TABLE transcription_history ADD COLUMN file_transcription_segments TEXT;"},
}};

// For an existing file O_EXCL makes the private creation fail, which leaves its mode and content
// alone. It also avoids opening and closing a database already in use here, as closing any
// descriptor of a file drops the process's POSIX locks on it. Other failures are left for the
// SQLite open to report.
HistoryResult<sqlite::Connection> open_history_connection(const std::filesystem::path& database) {
  // SQLite would create the file readable by everybody; its journals take
  // the file's own mode, so creating it private first covers them too.
  if (int fd = ::open(database.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  auto conn = sqlite::Connection::open(database, {.create = true,
                                                  .busy_timeout = std::chrono::milliseconds(5000),
                                                  .foreign_keys = true});
  if (!conn) return std::unexpected(HistoryError::database(conn.error()));
  return std::move(*conn);
}

namespace {

// Without a code the error carries 0, so neither is_damaged_database nor is_unavailable_database
// matches it. That holds for the invalid and too-new version errors below.
HistoryError migration_error(std::string text, int sqlite_code = 0) {
  return {ErrorSource::migration, std::move(text), sqlite_code};
}

HistoryError failed_statement(std::int32_t version, const sqlite::Error& e, std::string_view sql) {
  return migration_error(fmt::format("Migration {} failed: {} (statement: {})", version, e.message, sql), e.code);
}

}  // namespace

// Applies the migrations above the stored version in one transaction: from version 4 with 6 known,
// it runs 5 and 6 and then stores 6. A database from a newer schema is refused before anything is
// written, and an empty list counts as version 0.
HistoryResult<> run_migrations(sqlite::Connection& connection, std::span<const Migration> migrations) {
  const std::int32_t latest = migrations.empty() ? 0 : migrations.back().version;
  auto current = connection.user_version();
  if (!current)
    return std::unexpected(
        migration_error("Failed to read the schema version: " + current.error().message, current.error().code));
  if (*current < 0) return std::unexpected(migration_error(fmt::format("Invalid schema version {}", *current)));
  if (*current == latest) return {};
  if (*current > latest)
    return std::unexpected(migration_error(fmt::format(
        "Database schema version {} is higher than the highest known migration {}", *current, latest)));

  auto tx = sqlite::Transaction::begin_deferred(connection);
  if (!tx) return std::unexpected(failed_statement(latest, tx.error(), "BEGIN DEFERRED"));
  log::debug(kLogTarget, "Migrating database schema from version {} to {}", *current, latest);
  for (const auto& m : migrations) {
    if (m.version <= *current) continue;
    log::debug(kLogTarget, "Applying migration {}", m.version);
    if (auto r = connection.execute(m.sql); !r) return std::unexpected(failed_statement(m.version, r.error(), m.sql));
  }
  // The version is set inside the transaction, so it and the schema changes take effect together.
  // Were it stored separately, an interruption in between would make the next start repeat an ADD
  // COLUMN and fail.
  if (auto r = connection.set_user_version(latest); !r)
    return std::unexpected(failed_statement(latest, r.error(), fmt::format("PRAGMA user_version = {}", latest)));
  if (auto r = tx->commit(); !r) return std::unexpected(failed_statement(latest, r.error(), "COMMIT"));
  log::debug(kLogTarget, "Committed schema version {}", latest);
  return {};
}

// Has to run before run_migrations: a database tracked only by the older table has user_version 0,
// and its existing columns would make the ADD COLUMN migrations fail. If that table records 4 as
// the highest success, user_version becomes 4 and only 5 and 6 remain.
HistoryResult<> convert_legacy_tracking(sqlite::Connection& connection) {
  auto exists = connection.query_int64(
      fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '{}'", kLegacyTrackingTable));
  // An unreadable existence check only skips the conversion.
  if (!exists || exists->value_or(0) <= 0) return {};

  auto version = connection.user_version();
  if (!version) return std::unexpected(HistoryError::database(version.error()));
  // A positive user_version takes precedence, so the conversion does not repeat on later starts.
  if (*version > 0) return {};

  auto applied =
      connection.query_int64(fmt::format("SELECT MAX(version) FROM {} WHERE success = 1", kLegacyTrackingTable));
  if (!applied) return {};
  // MAX over no matching rows is NULL, which becomes 0 and leaves the version untouched.
  std::int64_t highest = applied->value_or(0);
  if (highest > INT32_MAX) return {};  // does not fit the version: treated like an unreadable row
  if (highest < 1) return {};

  log::info(kLogTarget, "Converting the earlier migration tracking at version {} to the schema version", highest);
  if (auto r = connection.set_user_version(static_cast<std::int32_t>(highest)); !r)
    return std::unexpected(HistoryError::database(r.error()));
  log::info(kLogTarget, "Migration tracking converted: user_version set to {}", highest);
  return {};
}

HistoryResult<> initialize_database(const std::filesystem::path& database) {
  log::info(kLogTarget, "Initializing database at {}", database.string());
  auto conn = open_history_connection(database);
  if (!conn) return std::unexpected(conn.error());
  // Reading the schema finds a malformed file or one that is no database at
  // all now, not at the first dictation's save.
  if (auto schema = conn->query_int64("SELECT COUNT(*) FROM sqlite_master"); !schema)
    return std::unexpected(HistoryError::database(schema.error()));
  if (auto r = convert_legacy_tracking(*conn); !r) return r;

  // Read after the conversion, so a mere change of tracking is not logged as a migration.
  auto before = conn->user_version();
  if (!before) return std::unexpected(HistoryError::database(before.error()));
  log::debug(kLogTarget, "Database version before migration: {}", *before);

  if (auto r = run_migrations(*conn, kMigrations); !r) return r;

  auto after = conn->user_version();
  if (!after) return std::unexpected(HistoryError::database(after.error()));
  if (*after > *before)
    log::info(kLogTarget, "Database migrated from version {} to {}", *before, *after);
  else
    log::debug(kLogTarget, "Database already at latest version {}", *before);
  return {};
}

bool is_damaged_database(const HistoryError& error) {
  // Extended result codes keep the primary code in their low byte: SQLITE_CORRUPT_INDEX is 779,
  // and 779 & 0xff = 11, which is SQLITE_CORRUPT.
  const int primary = error.sqlite_code & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return true;
  // A statement of a migration that SQLite refused outright ("table already
  // exists", "duplicate column name"): the schema is not one ours can have.
  return error.source == ErrorSource::migration && primary == SQLITE_ERROR;
}

// These conditions can pass without any change to the file, so they say nothing about its content.
bool is_unavailable_database(const HistoryError& error) {
  const int primary = error.sqlite_code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_CANTOPEN;
}

// Rewords the message for display but keeps source and code, so both predicates answer the same
// for the result as for the original error.
HistoryError unavailable_text(const std::filesystem::path& database, const HistoryError& error) {
  std::error_code ec;
  std::string cause = error.message();
  if (std::filesystem::is_directory(database, ec))
    cause = "a directory is in its place";
  else if (const int primary = error.sqlite_code & 0xff; primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    cause = "another program keeps it locked (" + error.message() + ")";
  return {error.source, fmt::format("History database {} cannot be used: {}", database.string(), cause),
          error.sqlite_code};
}

// Renames the database to "<name>.damaged-<UTC time>" in its own directory and returns the new
// path. Connections to it should be closed first, since an open one would keep using the moved
// file.
HistoryResult<std::filesystem::path> keep_damaged_database_aside(const std::filesystem::path& database) {
  namespace fs = std::filesystem;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = database.filename().string() + ".damaged-" + stamp;
  constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};
  std::error_code ec;
  // A rename silently replaces an existing target, so a name is free only if its three journal
  // names are free too. symlink_status does not follow links, which makes a dangling link count as
  // taken.
  auto taken = [&](const fs::path& p) {
    if (fs::exists(fs::symlink_status(p, ec))) return true;
    for (const char* c : kCompanions)
      if (fs::exists(fs::symlink_status(p.string() + c, ec))) return true;
    return false;
  };
  fs::path aside = database.parent_path() / base;
  for (int n = 1; taken(aside); ++n) aside = database.parent_path() / fmt::format("{}-{}", base, n);

  fs::rename(database, aside, ec);
  if (ec) return std::unexpected(HistoryError::file_system(ec));
  // The journals belong to the damaged file; a fresh database must not pick them up.
  for (const char* c : kCompanions) {
    const fs::path from = database.string() + c;
    // Which journals exist depends on the journal mode and on how the last use ended, so a missing
    // one is normal.
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    fs::rename(from, aside.string() + c, ec);
    if (ec) return std::unexpected(HistoryError::file_system(ec));
  }
  return aside;
}

}  // namespace vellacor::history
