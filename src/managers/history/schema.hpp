#pragma once
// The schema of history.db: its migrations, the runner that raises
// PRAGMA user_version to the newest one in a single transaction, and the
// take-over of the earlier storage layer's own migration tracking.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "managers/history/error.hpp"
#include "utils/sqlite/sqlite.hpp"

namespace vellacor::history {

struct Migration {
  std::int32_t version;
  std::string_view sql;
};

// Migration N brings the schema to version N; the list is never reordered.
extern const std::array<Migration, 6> kMigrations;
inline constexpr std::int32_t kSchemaVersion = 6;

// The table in which the earlier storage layer recorded the migrations it had
// applied (columns `version` and `success`); it is read, never written.
inline constexpr std::string_view kLegacyTrackingTable = "schema_migrations";

// Every history operation opens its own connection through this: read-write,
// created when missing, 5000 ms busy timeout, foreign keys enforced.
HistoryResult<sqlite::Connection> open_history_connection(const std::filesystem::path& database);

// Applies the migrations after the file's user_version in one transaction.
// A version above the last migration fails without touching the file.
HistoryResult<> run_migrations(sqlite::Connection& connection, std::span<const Migration> migrations);

// Carries the earlier layer's highest successful migration over into
// user_version when user_version is still 0.
HistoryResult<> convert_legacy_tracking(sqlite::Connection& connection);

// Opens the database, converts the earlier tracking and migrates it.
HistoryResult<> initialize_database(const std::filesystem::path& database);

// Whether an error of `initialize_database` says that the file itself is
// damaged (malformed, not a database, or a schema the migrations cannot
// bring up to date), as opposed to busy, read-only or from a newer version.
bool is_damaged_database(const HistoryError& error);

// Whether an error of `initialize_database` says that the file cannot be
// used now but is not damaged either: locked by another program for longer
// than the busy timeout, or not openable (a directory in its place).
bool is_unavailable_database(const HistoryError& error);

// The error an operation answers while the database is unavailable: what is
// wrong, in words.
HistoryError unavailable_text(const std::filesystem::path& database, const HistoryError& error);

// Moves a damaged database and its journal files aside under a dated name
// beside it; never deletes them. Returns the new path of the database.
HistoryResult<std::filesystem::path> keep_damaged_database_aside(const std::filesystem::path& database);

}  // namespace vellacor::history
