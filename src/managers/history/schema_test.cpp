/*
 * Runs the history schema code against real database files in temporary directories. Most starting
 * states are rows of one table: each prepares a file with plain SQL, passes it through
 * initialize_database and compares the resulting version, columns, rows and log messages. The
 * single tests after it cover refusal, rollback, moving a damaged file aside and the settings of a
 * connection. Preparation and most checks go through the raw helpers, which open connections of
 * their own, so they see what really reached the file.
 */
#include "managers/history/schema.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/log.hpp"
#include "managers/history/test_support.hpp"

namespace vellacor::history {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Rows = std::vector<std::vector<std::string>>;

// The schema as an earlier release left it: migrations 1..version applied.
void build_schema(const fs::path& db, int version) {
  // Selection goes by the version field, so version 3 runs migrations 1, 2 and 3 and version 0
  // would run none.
  for (const auto& m : kMigrations)
    if (m.version <= version) exec(db, std::string(m.sql));
  // The runner starts after this number, so it has to match the migrations just applied; a lower
  // one would make it repeat them.
  exec(db, "PRAGMA user_version = " + std::to_string(version));
}

// Each pair is a version and its success flag, 1 or 0. A version given twice breaks the primary
// key and makes exec throw.
void add_tracking(const fs::path& db, const std::vector<std::pair<int, int>>& version_success) {
  exec(db, "CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY, description TEXT, success BOOLEAN)");
  for (auto [v, ok] : version_success)
    exec(db, "INSERT INTO schema_migrations VALUES (" + std::to_string(v) + ", 'm', " + std::to_string(ok) + ")");
}

// Each row holds name, type, not-null flag, default and primary-key flag, all as text, in the
// order the table has them. Columns added by ALTER TABLE go to the end, so a new one belongs after
// the last row here.
const Rows kFinalHistoryColumns = {
    {"id", "INTEGER", "0", "NULL", "1"},
    {"file_name", "TEXT", "1", "NULL", "0"},
    {"timestamp", "INTEGER", "1", "NULL", "0"},
    {"saved", "BOOLEAN", "1", "0", "0"},
    {"title", "TEXT", "1", "NULL", "0"},
    {"transcription_text", "TEXT", "1", "NULL", "0"},
    {"post_processed_text", "TEXT", "0", "NULL", "0"},
    {"post_process_prompt", "TEXT", "0", "NULL", "0"},
    {"session_id", "INTEGER", "0", "NULL", "0"},
    {"file_transcription_segments", "TEXT", "0", "NULL", "0"},
};
// end_timestamp carries no NOT NULL, so a session can be stored while it is still running.
const Rows kSessionColumns = {
    {"id", "INTEGER", "0", "NULL", "1"},
    {"title", "TEXT", "1", "NULL", "0"},
    {"start_timestamp", "INTEGER", "1", "NULL", "0"},
    {"end_timestamp", "INTEGER", "0", "NULL", "0"},
    {"saved", "BOOLEAN", "1", "0", "0"},
};
// The name notnull is quoted because it is also an SQLite keyword. The braces mark where
// columns_query puts the table name.
const char* kColumnsOf = "SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk FROM pragma_table_info('{}')";
// The name is pasted in as it is, inside single quotes, so it must not contain a quote itself.
std::string columns_query(const std::string& table) {
  std::string q = kColumnsOf;
  return q.replace(q.find("{}"), 2, table);
}
// The columns are named one by one to fix their order for the comparison, and ORDER BY id fixes
// the order of the rows.
const char* kRowsQuery =
    "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, post_process_prompt, "
    "session_id, file_transcription_segments FROM transcription_history ORDER BY id";

// One starting state of the file together with what must hold after initialize_database.
struct StartCase {
  std::string name;
  std::function<void(const fs::path&)> prepare;  // empty: no file at all
  Rows rows;                                     // rows of transcription_history afterwards
  std::vector<std::pair<log::Level, std::string>> logs;
  // Looked for at info level only; the same text logged at another level does not fail the case.
  std::vector<std::string> absent_logs;
  bool untouched = false;  // the file's bytes stay the same
};

// The row the version 3 cases insert, as read through the final schema. The insert names neither
// session_id nor file_transcription_segments, so both come back as NULL.
const Rows kOldRow = {{"1", "vellacor-100.wav", "100", "1", "Old", "hello", "Hello.", "Fix it", "NULL", "NULL"}};

std::vector<StartCase> start_cases() {
  return {
      {"NoFile", {}, {}, {{log::Level::info, "Database migrated from version 0 to 6"},
                          {log::Level::debug, "Database version before migration: 0"}}, {}},
      {"EmptyVersion0",
       [](const fs::path& db) { exec(db, "CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('kept');"); },
       {},
       {{log::Level::info, "Database migrated from version 0 to 6"}},
       {}},
      {"Version3WithRows",
       [](const fs::path& db) {
         // There is no tracking table here, so the upgrade must run without any message about a
         // conversion.
         build_schema(db, 3);
         exec(db,
              "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
              "post_processed_text, post_process_prompt) VALUES ('vellacor-100.wav', 100, 1, 'Old', 'hello', "
              "'Hello.', 'Fix it')");
       },
       kOldRow,
       {{log::Level::info, "Database migrated from version 3 to 6"}},
       {"Migration tracking converted"}},
      {"Version6",
       [](const fs::path& db) {
         // Every migration is already in place, so initialize_database has nothing to write; the
         // untouched flag at the end of this case checks that byte for byte.
         build_schema(db, 6);
         exec(db,
              "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) "
              "VALUES ('a.wav', 5, 0, 'A', '')");
       },
       {{"1", "a.wav", "5", "0", "A", "", "NULL", "NULL", "NULL", "NULL"}},
       {{log::Level::debug, "Database already at latest version 6"}},
       {"Database migrated"},
       true},
      {"EarlierTrackingAtVersion3",
       [](const fs::path& db) {
         build_schema(db, 3);
         // build_schema has just written 3, but the conversion acts only on version 0, so the
         // number is set back.
         exec(db, "PRAGMA user_version = 0");
         // Migration 4 is recorded as failed, so the highest successful one is 3. Counting the
         // failed entry would start the runner at 5 and leave out migration 4.
         add_tracking(db, {{1, 1}, {2, 1}, {3, 1}, {4, 0}});
         exec(db,
              "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
              "post_processed_text, post_process_prompt) VALUES ('vellacor-100.wav', 100, 1, 'Old', 'hello', "
              "'Hello.', 'Fix it')");
       },
       kOldRow,
       {{log::Level::info, "Migration tracking converted: user_version set to 3"},
        {log::Level::info, "Database migrated from version 3 to 6"}},
       {}},
      {"EarlierTrackingIgnoredOnceVersioned",
       [](const fs::path& db) {
         // The file says 2 while the tracking table claims 5. The file's own number wins;
         // following the table would skip migrations 3 to 5, and the column comparison would fail.
         build_schema(db, 2);
         add_tracking(db, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}});
       },
       {},
       {{log::Level::info, "Database migrated from version 2 to 6"}},
       {"Migration tracking converted"}},
      {"EarlierTrackingWithoutSuccess",
       [](const fs::path& db) { add_tracking(db, {{1, 0}}); },
       {},
       {{log::Level::info, "Database migrated from version 0 to 6"}},
       {"Migration tracking converted"}},
      {"EarlierTrackingUnreadable",
       [](const fs::path& db) { exec(db, "CREATE TABLE schema_migrations (version BIGINT)"); },
       {},
       {{log::Level::info, "Database migrated from version 0 to 6"}},
       {"Migration tracking converted"}},
  };
}

class StartingFile : public ::testing::TestWithParam<StartCase> {};

// The same checks serve every case, so a new starting state needs only another entry in
// start_cases.
TEST_P(StartingFile, EndsAtCurrentSchemaKeepingData) {
  const auto& c = GetParam();
  TempDir dir;
  const fs::path db = dir.path() / "history.db";
  if (c.prepare) c.prepare(db);
  // Taken after the preparation and before the call under test, as the reference for the untouched
  // check.
  const std::string before = c.prepare ? read_bytes(db) : "";

  // Must exist before initialize_database runs, or the messages checked below would be missed.
  log::Capture logs;
  auto r = initialize_database(db);
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 6);
  EXPECT_EQ(query_rows(db, columns_query("transcription_history")), kFinalHistoryColumns);
  EXPECT_EQ(query_rows(db, columns_query("meeting_sessions")), kSessionColumns);
  // The column list does not show references, so the link from session_id to meeting_sessions is
  // checked separately.
  EXPECT_EQ(query_rows(db, "SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('transcription_history')"),
            (Rows{{"meeting_sessions", "session_id", "id"}}));
  EXPECT_EQ(query_rows(db, kRowsQuery), c.rows);
  if (c.untouched) {
    EXPECT_EQ(read_bytes(db), before);
  }
  for (const auto& [level, text] : c.logs) EXPECT_TRUE(logs.contains(level, text)) << text;
  for (const auto& text : c.absent_logs) EXPECT_EQ(logs.count(log::Level::info, text), 0u) << text;
  // Tables of other owners are left as they are.
  if (c.name == "EmptyVersion0") {
    EXPECT_EQ(query_rows(db, "SELECT x FROM notes"), (Rows{{"kept"}}));
  }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores; GoogleTest rejects others.
INSTANTIATE_TEST_SUITE_P(History, StartingFile, ::testing::ValuesIn(start_cases()),
                         [](const auto& info) { return info.param.name; });

// SQLite keeps the text of CREATE TABLE as written and appends the text of each added column,
// which is why the later columns follow a comma after the last line break. Even a change of
// spacing in a migration fails this test.
TEST(Schema, StoredTableTextIsTheMigrationText) {
  TempDir dir;
  const fs::path db = dir.path() / "history.db";
  ASSERT_TRUE(initialize_database(db));
  EXPECT_EQ(query_rows(db, "SELECT sql FROM sqlite_master WHERE name = 'transcription_history'"),
            (Rows{{"CREATE TABLE transcription_history (\n"
                   "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                   "            file_name TEXT NOT NULL,\n"
                   "            timestamp INTEGER NOT NULL,\n"
                   "            saved BOOLEAN NOT NULL DEFAULT 0,\n"
                   "            title TEXT NOT NULL,\n"
                   "            transcription_text TEXT NOT NULL\n"
                   "        , post_processed_text TEXT, post_process_prompt TEXT, session_id INTEGER REFERENCES "
                   "meeting_sessions(id), file_transcription_segments TEXT)"}}));
  EXPECT_EQ(query_rows(db, "SELECT sql FROM sqlite_master WHERE name = 'meeting_sessions'"),
            (Rows{{"CREATE TABLE meeting_sessions (\n"
                   "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                   "            title TEXT NOT NULL,\n"
                   "            start_timestamp INTEGER NOT NULL,\n"
                   "            end_timestamp INTEGER,\n"
                   "            saved BOOLEAN NOT NULL DEFAULT 0\n"
                   "        )"}}));
  // Only the two primary keys' own structures: no index of ours.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"), 0);
}

// The journals belong to the damaged file: they go aside with it under the
// same name, also when the first dated name is taken, and a fresh database
// at the old path cannot pick them up.
TEST(Schema, DamagedFileGoesAsideWithItsJournals) {
  TempDir dir;
  const fs::path db = dir.path() / "history.db";
  const std::vector<std::string> companions = {"-journal", "-wal", "-shm"};
  // The second round runs with the first round's files still in the directory. The round number in
  // the contents tells the two sets apart.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    write_bytes(db, "db" + std::to_string(round));
    for (const auto& c : companions) write_bytes(db.string() + c, c + std::to_string(round));
    auto aside = keep_damaged_database_aside(db);
    ASSERT_TRUE(aside) << aside.error().message();
    EXPECT_TRUE(aside->filename().string().starts_with("history.db.damaged-")) << *aside;
    EXPECT_EQ(read_bytes(*aside), "db" + std::to_string(round));
    // SQLite finds a journal by the database name plus a suffix, so each companion must carry the
    // complete new name before its own suffix.
    for (const auto& c : companions) {
      EXPECT_EQ(read_bytes(aside->string() + c), c + std::to_string(round)) << c;
      EXPECT_FALSE(fs::exists(db.string() + c)) << c;
    }
    EXPECT_FALSE(fs::exists(db));
  }
}

TEST(Schema, NewerFileIsRefusedAndLeftByteForByte) {
  TempDir dir;
  const fs::path db = dir.path() / "history.db";
  build_schema(db, 6);
  // One above the last migration, with a column no migration knows.
  exec(db, "ALTER TABLE transcription_history ADD COLUMN from_the_future TEXT; PRAGMA user_version = 7;");
  // A tracking table next to it must not tempt the conversion either.
  add_tracking(db, {{1, 1}});
  // Read after the last preparing write, so any difference later comes from initialize_database.
  const std::string before = read_bytes(db);

  auto r = initialize_database(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source, ErrorSource::migration);
  EXPECT_NE(r.error().message().find("version 7 is higher"), std::string::npos) << r.error().message();
  EXPECT_EQ(read_bytes(db), before);
  EXPECT_FALSE(fs::exists(dir.path() / "history.db-journal"));
}

TEST(Schema, FailingMigrationRollsBackEveryPendingStep) {
  TempDir dir;
  const fs::path db = dir.path() / "history.db";
  // Version 1 on record, yet the column of migration 2 already exists.
  build_schema(db, 1);
  // Migration 2 is the first pending step and fails on this column, so neither the version nor a
  // later table may appear in the file.
  exec(db, "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT");

  auto r = initialize_database(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source, ErrorSource::migration);
  EXPECT_NE(r.error().message().find("duplicate column name"), std::string::npos) << r.error().message();
  // Index 1 is migration 2, since versions count from 1. The error must quote the SQL that failed.
  EXPECT_NE(r.error().message().find(std::string(kMigrations[1].sql)), std::string::npos) << r.error().message();
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'meeting_sessions'"), 0);
}

TEST(Schema, RunnerRefusesNegativeVersionAndStopsAtTheLastMigration) {
  TempDir dir;
  const fs::path db = dir.path() / "history.db";
  // SQLite stores user_version as a signed number, so a file can really hold -1.
  exec(db, "PRAGMA user_version = -1");
  auto conn = open_history_connection(db);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(run_migrations(*conn, kMigrations));

  // The refused run left -1 in place; from 0 the next run applies migrations 1 to 3 and the one
  // after it continues with 4.
  ASSERT_TRUE(conn->set_user_version(0));
  // A shorter list raises the version only as far as it reaches.
  ASSERT_TRUE(run_migrations(*conn, std::span(kMigrations).first(3)));
  EXPECT_EQ(conn->user_version(), 3);
  ASSERT_TRUE(run_migrations(*conn, kMigrations));
  EXPECT_EQ(conn->user_version(), 6);
}

// Both settings belong to a connection and are not stored in the file, so they are asked of the
// connection itself; a raw helper would report its own.
TEST(Schema, ConnectionsEnforceForeignKeysAndWaitForLocks) {
  TempDir dir;
  const fs::path db = dir.path() / "history.db";
  ASSERT_TRUE(initialize_database(db));
  auto conn = open_history_connection(db);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->query_int64("PRAGMA foreign_keys")->value_or(0), 1);
  EXPECT_EQ(conn->query_int64("PRAGMA busy_timeout")->value_or(0), 5000);
}

}  // namespace
}  // namespace vellacor::history
