/*
 * Drives a real history manager against a temporary directory and checks what it leaves behind:
 * rows read back by plain SQL, recording bytes, log lines and page events. The fixture owns the
 * directory, the retention settings and the clock; a manager made by it reads the last two through
 * callbacks, so a test steers a running manager by assigning to them. Most scenarios break
 * something first (a lock, a directory in the database's place, overwritten pages, a refusing
 * trigger), run one operation, then check both the error and what survived. Parameterised suites
 * run one scenario over several causes. Tests that swap the database file must first drop the
 * fixture's own connection to it.
 */
#include "managers/history/history_manager.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "managers/history/listing.hpp"
#include "managers/history/pending.hpp"
#include "managers/history/recordings.hpp"
#include "managers/history/test_support.hpp"

namespace vellacor::history {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Rows = std::vector<std::vector<std::string>>;
using desktop::test_support::HeadlessApp;

// Builds a clock value from Unix seconds, so file names and timestamps can be predicted:
// at(1700000000) is 14 November 2023, 22:13:20 UTC.
std::chrono::system_clock::time_point at(std::int64_t seconds, std::int64_t millis = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

// The settings and clock callbacks capture the fixture itself, so a manager must not be used after
// the test that made it.
class HistoryManagerTest : public ::testing::Test {
 protected:
  // Titles show local time. Without a fixed zone the expected "November 14, 2023 - 10:13PM" would
  // depend on the machine running the test.
  void SetUp() override { setenv("TZ", "UTC0", 1); }

  // Both callbacks read the members when called, not when the manager is made, so a later change
  // to settings_ or now_ takes effect at the next operation. The retry interval keeps its default
  // of 5000 ms.
  HistoryManager make(std::optional<desktop::App> app = std::nullopt) {
    auto m = HistoryManager::create(dir_.path(), {.app = std::move(app),
                                                  .retention_settings = [this] { return settings_; },
                                                  .clock = [this] { return now_; }});
    // Throws because the gtest ASSERT macros return from the function without a value, which a
    // function returning a manager cannot do.
    if (!m) throw std::runtime_error(m.error().message());
    return std::move(*m);
  }
  fs::path db() const { return dir_.path() / "history.db"; }
  fs::path rec(const std::string& name) const { return dir_.path() / "recordings" / name; }

  // A row written directly, with a recording file unless told otherwise.
  std::int64_t add_row(std::int64_t timestamp, bool saved = false, bool with_file = true,
                       std::optional<std::int64_t> session = std::nullopt) {
    // The counter is raised first, so the names run r1.wav, r2.wav and so on and do not repeat
    // within a test.
    const std::string name = "r" + std::to_string(++rows_) + ".wav";
    // Opened at the first row and not in SetUp, because the table exists only once a manager has
    // set up the schema. The connection then stays open, so a test that replaces history.db has to
    // reset it first, or later rows would go to the old file.
    if (!fixture_db_) {
      // The fixture's own writes skip the disk syncs; only the manager's are real.
      fixture_db_.emplace(raw_connection(db()));
      (void)fixture_db_->execute("PRAGMA synchronous = OFF");
    }
    // A missing session becomes the bare SQL word NULL, a given one its number. The values are
    // pasted into the statement, which works because the names made above hold no quotes.
    auto inserted = fixture_db_->execute(fmt::format("INSERT INTO transcription_history (file_name, timestamp, saved, title, "
                           "transcription_text, session_id) VALUES ('{}', {}, {}, 't', 'x', {})",
                           name, timestamp, saved ? 1 : 0, session ? std::to_string(*session) : "NULL"));
    if (!inserted) throw std::runtime_error(inserted.error().message);
    // Three bytes that are no valid WAV are enough here: retention cares whether the file exists,
    // not what is in it.
    if (with_file) write_bytes(rec(name), "wav");
    return fixture_db_->last_insert_rowid();
  }
  std::int64_t count_rows() const { return query_int(db(), "SELECT COUNT(*) FROM transcription_history"); }
  bool row_exists(std::int64_t id) const {
    return query_int(db(), "SELECT COUNT(*) FROM transcription_history WHERE id = " + std::to_string(id)) == 1;
  }
  // Throws when the row is gone, since at(0) finds no first row. Tests that prune therefore read
  // the names they need beforehand.
  std::string file_of(std::int64_t id) const {
    return query_rows(db(), "SELECT file_name FROM transcription_history WHERE id = " + std::to_string(id)).at(0).at(0);
  }

  TempDir dir_;
  // A limit of 100 is high enough that the saving tests lose nothing to retention; tests about
  // pruning lower it or add more rows than that.
  RetentionSettings settings_{RetentionPeriod::preserve_limit, 100};
  // Time stands still unless a test moves it, so two saves in a row fall in the same second and
  // compete for the same file name.
  std::chrono::system_clock::time_point now_ = at(1700000000);
  int rows_ = 0;
  // Declared after dir_, so it is destroyed first and the connection is closed before the
  // temporary directory goes.
  std::optional<sqlite::Connection> fixture_db_;
};

// --- construction -----------------------------------------------------------

TEST_F(HistoryManagerTest, CreatesRecordingsDirectoryAndCurrentSchema) {
  // The capture has to exist before make(), because the messages checked below are logged during
  // creation.
  log::Capture logs;
  auto m = make();
  EXPECT_EQ(m.recordings_dir(), dir_.path() / "recordings");
  EXPECT_EQ(m.database_path(), db());
  EXPECT_TRUE(fs::is_directory(m.recordings_dir()));
  EXPECT_TRUE(logs.contains(log::Level::debug, "Created recordings directory: " + m.recordings_dir().string()));
  EXPECT_TRUE(logs.contains(log::Level::info, "Initializing database at " + db().string()));
  // 6 is the current schema version. The tests that replace or recover a database expect the same
  // number, so a new migration means changing them together.
  EXPECT_EQ(query_int(db(), "PRAGMA user_version"), 6);
}

// Recordings, transcripts and their database are the user's alone, whatever
// the creation mask.
TEST_F(HistoryManagerTest, FilesAreTheUsersAlone) {
  // A mask of 022 would leave new files at 0644 and new directories at 0755, so the modes checked
  // below can only come from the manager narrowing them itself.
  const mode_t mask = ::umask(022);
  auto m = make();
  ASSERT_TRUE(m.save_transcription({0.1f}, "private", std::nullopt, std::nullopt));
  const fs::path source = dir_.path() / "talk.mp3";
  write_bytes(source, "audio");
  ASSERT_TRUE(m.save_file_transcription(source, "talk.mp3", "text", std::nullopt));
  ::umask(mask);
  // Owner read and write, that is 0600; the directory also needs the execute bit to be entered,
  // hence owner_all (0700) for it.
  constexpr auto kFile = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(m.recordings_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(db()).permissions() & fs::perms::all, kFile);
  int recordings = 0;
  for (const auto& e : fs::directory_iterator(m.recordings_dir())) {
    ++recordings;
    EXPECT_EQ(e.status().permissions() & fs::perms::all, kFile) << e.path();
  }
  // One recording from the dictation and one copy of the media file. The count also shows that the
  // loop above really looked at something.
  EXPECT_EQ(recordings, 2);
}

// A directory an earlier release left open to others is made the user's
// alone; what it holds stays.
TEST_F(HistoryManagerTest, ExistingRecordingsAreLeftAloneInAPrivateDirectory) {
  fs::create_directories(dir_.path() / "recordings");
  // Set explicitly, since the mode a new directory gets depends on the mask of the process.
  fs::permissions(dir_.path() / "recordings", fs::perms(0755));
  write_bytes(rec("keep.wav"), "old");
  log::Capture logs;
  auto m = make();
  EXPECT_EQ(read_bytes(rec("keep.wav")), "old");
  // The message belongs to making the directory, so it must be missing when the directory was
  // already there, even though its mode was changed.
  EXPECT_FALSE(logs.contains(log::Level::debug, "Created recordings directory"));
  EXPECT_EQ(fs::status(m.recordings_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(HistoryManagerTest, ConstructionFailures) {
  auto reader = [] { return RetentionSettings{}; };
  // A newer schema refuses the start and stays as it was.
  exec(db(), "PRAGMA user_version = 7");
  // Comparing the whole file, not just its version, shows that a refused start writes nothing into
  // a database it does not understand.
  const auto before = read_bytes(db());
  auto newer = HistoryManager::create(dir_.path(), {.retention_settings = reader});
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().source, ErrorSource::migration);
  EXPECT_EQ(read_bytes(db()), before);

  // Options without a retention reader are refused. The application and the clock may be left out,
  // but there is no default rule for what to prune.
  EXPECT_FALSE(HistoryManager::create(dir_.path() / "other", {}));
}

// A recordings folder that cannot be made (a read-only data directory, a
// file in its place) does not stop the start either: opening the history says
// which folder and why, and the first opening after the cause is gone makes
// the folder and the database.
TEST_F(HistoryManagerTest, RecordingsFolderThatCannotBeMadeWaitsForIt) {
  // A plain file under the folder's name makes the creation fail with "Not a directory", which is
  // the system text expected in the message below.
  write_bytes(dir_.path() / "recordings", "a file where the folder would be");
  log::Capture logs;
  auto m = HistoryManager::create(dir_.path(), {.retention_settings = [this] { return settings_; },
                                                .clock = [this] { return now_; }});
  ASSERT_TRUE(m) << m.error().message();
  const std::string what =
      "The recordings folder " + (dir_.path() / "recordings").string() + " cannot be created: Not a directory";
  EXPECT_TRUE(logs.contains(log::Level::error, what + "; starting without history until it can be created"));
  // The folder is made before the database is touched, so a failure there must leave no history.db
  // behind.
  EXPECT_FALSE(fs::exists(db())) << "nothing is written while the history waits";

  // What the history page's listing gets.
  auto refused = m->open_connection();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), what);
  // The recording is the first step of a save and has no folder to go to, so this fails before
  // there is a row to write.
  EXPECT_FALSE(m->save_transcription({0.1f}, "while blocked", std::nullopt, std::nullopt));

  fs::remove(dir_.path() / "recordings");
  ASSERT_TRUE(m->open_connection());
  ASSERT_TRUE(m->save_transcription({0.1f}, "after", std::nullopt, std::nullopt));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "recordings"));
  EXPECT_EQ(fs::status(dir_.path() / "recordings").permissions() & fs::perms::all, fs::perms::owner_all);
  // The text "while blocked" is missing on purpose. Keeping for later applies when the row cannot
  // be written, and that save failed earlier, at its recording.
  EXPECT_EQ(query_rows(db(), "SELECT transcription_text FROM transcription_history"), (Rows{{"after"}}));
}

// A damaged database is kept aside under a dated name and the start goes on
// with a fresh one; the old file is never deleted.
struct DamageCase {
  const char* name;
  // Runs on a database no connection of the test holds open, and changes the file in place.
  std::function<void(const fs::path& db)> damage;
};

// Joins the fixture with the parameter, so each kind of damage gets a new temporary directory and
// manager.
class DamagedDatabase : public HistoryManagerTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedDatabase, IsKeptAsideAndAFreshOneUsed) {
  {
    // The first run builds a good database holding one row, so that the damage hits something real
    // and the empty table seen later is proof of a fresh file.
    auto first = make();
    add_row(1700000000);
    // Closes the fixture's connection before the file is overwritten. It also makes a later
    // add_row open whatever file then stands at that path.
    fixture_db_.reset();
  }
  GetParam().damage(db());
  // Read after the damage and before the second start: the file kept aside has to match these
  // bytes exactly.
  const auto damaged = read_bytes(db());

  log::Capture logs;
  auto m = make();
  EXPECT_EQ(query_int(db(), "PRAGMA user_version"), 6);
  // The earlier row is not carried over. It stays in the file kept aside, and the new history
  // begins empty.
  EXPECT_EQ(count_rows(), 0);
  ASSERT_TRUE(m.save_transcription({0.1f}, "after", std::nullopt, std::nullopt));
  EXPECT_EQ(count_rows(), 1);

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().filename().string().starts_with("history.db.damaged-")) aside.push_back(e.path());
  // Exactly one, although a save came after the start: the fresh database must not be taken for
  // damaged in its turn.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_bytes(aside[0]), damaged);
  EXPECT_TRUE(logs.contains(log::Level::error, "kept it as " + aside[0].string()));
}

// The kinds fail at different points. 8192 letters have no SQLite header at all, the second has a
// good header over a garbage schema page, and the third can be read in full but claims version 0
// while its tables already exist.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedDatabase,
    ::testing::Values(
        DamageCase{"NotADatabase", [](const fs::path& db) { write_bytes(db, std::string(8192, 'x')); }},
        DamageCase{"Malformed",
                   [](const fs::path& db) {
                     // Keep the header, overwrite the schema page's content.
                     auto bytes = read_bytes(db);
                     // The first 100 bytes of an SQLite file are its header. Leaving them alone
                     // keeps the file recognisable as a database, so the fault shows only once the
                     // schema is read.
                     for (std::size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5);
                     write_bytes(db, bytes);
                   }},
        DamageCase{"RestoredDumpWithoutVersion",
                   [](const fs::path& db) {
                     // A dump read back into a new file: the tables, but no schema version.
                     exec(db, "PRAGMA user_version = 0");
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryManagerTest, BusyDatabaseIsNotTakenForDamage) {
  { make(); }
  // Another program holds a write lock for longer than the busy timeout.
  auto holder = raw_connection(db());
  // An exclusive transaction shuts out readers as well as writers, so the manager cannot even read
  // the schema version while it is held.
  ASSERT_TRUE(holder.execute("BEGIN EXCLUSIVE"));
  // An uncommitted change inside the transaction. If it ever became visible, the last check would
  // read 5 instead of 6.
  ASSERT_TRUE(holder.execute("PRAGMA user_version = 5"));
  auto busy = HistoryManager::create(dir_.path(), {.retention_settings = [] { return RetentionSettings{}; }});
  // Creation succeeds although the database could not be used: a lock passes, so it is left for a
  // later operation to deal with.
  ASSERT_TRUE(busy) << busy.error().message();
  ASSERT_TRUE(holder.execute("ROLLBACK"));
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("history.db.damaged-")) << e.path();
  // The rollback has brought back version 6 and the file is still the original one. Setting a
  // locked database aside would have cost the user a good history.
  EXPECT_EQ(query_int(db(), "PRAGMA user_version"), 6);
}

// The start sets the database up, and that holds for the rest of the run:
// the operations after it, on the manager as the application keeps it (moved
// into shared ownership), neither set it up again nor report it as come back.
TEST_F(HistoryManagerTest, TheStartSetsTheDatabaseUpOncePerRun) {
  const std::string initializing = "Initializing database at ";
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> before;  // what an earlier run left
    // How often the initializing message is expected during creation. It counts attempts, so a
    // damaged file costs two.
    std::size_t setups_at_start;
  };
  const std::vector<Case> cases{
      {"first run", [](const fs::path&) {}, 1},
      {"database of an earlier run", [](const fs::path& dir) {
         (void)HistoryManager::create(dir, {.retention_settings = [] { return RetentionSettings{}; }});
       }, 1},
      // The damaged file's attempt, then the fresh database's.
      {"damaged database", [](const fs::path& dir) { write_bytes(dir / "history.db", std::string(8192, 'x')); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Runs before the log capture starts, so the set-up done by the pretended earlier run is not
    // counted.
    c.before(dir.path());
    log::Capture logs;
    auto created = HistoryManager::create(dir.path(), {.retention_settings = [this] { return settings_; },
                                                       .clock = [this] { return now_; }});
    ASSERT_TRUE(created) << created.error().message();
    // The move is the point of the test: whether the database is ready lives in state shared
    // through a pointer, and it has to arrive with the moved manager.
    auto m = std::make_shared<HistoryManager>(std::move(*created));
    const fs::path database = dir.path() / "history.db";
    // Asserted with the full path first, so that the later count has a known starting value to
    // stay at.
    ASSERT_EQ(logs.count(log::Level::info, initializing + database.string()), c.setups_at_start);

    // Three different routes to the database: a plain connection, a dictation and a meeting
    // session. If the ready state were lost in the move, the first of them would set up the
    // database again and raise the count.
    ASSERT_TRUE(m->open_connection());
    ASSERT_TRUE(m->save_transcription({0.1f}, "first", std::nullopt, std::nullopt));
    ASSERT_TRUE(m->open_meeting_session());
    EXPECT_EQ(logs.count(log::Level::info, initializing), c.setups_at_start);
    // That message is for a database that had been unavailable. One that worked from the start has
    // nothing to come back from.
    EXPECT_FALSE(logs.contains(log::Level::info, "is available again"));
  }
}

// A database that cannot be used now neither stops the start nor is taken
// for damage: history operations say what is wrong, and the first one after
// the cause is gone sets the database up and saves.
struct UnavailableCase {
  const char* name;
  // Makes the database unusable and hands back the function that undoes it, so the test itself
  // decides when the cause goes away.
  std::function<std::function<void()>(const fs::path& db)> block;  // returns the release
  const char* cause;
};

class UnavailableDatabase : public HistoryManagerTest, public ::testing::WithParamInterface<UnavailableCase> {};

// Follows one dictation through the whole outage: the start succeeds without history, the save is
// refused but kept, the cause is lifted, and the next save brings in both rows.
TEST_P(UnavailableDatabase, StartsWithoutHistoryAndRecoversOnceFree) {
  auto release = GetParam().block(db());
  log::Capture logs;
  auto m = HistoryManager::create(dir_.path(), {.retention_settings = [this] { return settings_; },
                                                .clock = [this] { return now_; }});
  ASSERT_TRUE(m) << m.error().message();
  const std::string what = "History database " + db().string() + " cannot be used: " + GetParam().cause;
  EXPECT_TRUE(logs.contains(log::Level::error, what)) << what;

  // Gives a rewrite and a prompt as well, so the check at the end covers each text a dictation
  // carries and not just the transcript.
  auto refused = m->save_transcription({0.1f}, "while blocked", "rewritten", "the prompt");
  ASSERT_FALSE(refused);
  // Compares the beginning only, since the error of a save may say more after the cause.
  EXPECT_TRUE(refused.error().message().starts_with(what)) << refused.error().message();
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("history.db.damaged-")) << e.path();
  // The dictation waits beside the database, recording and words.
  EXPECT_TRUE(refused.error().kept_for_later);
  EXPECT_TRUE(fs::exists(rec("vellacor-1700000000.wav")));
  // The waiting entry is named after its recording with ".json" added, which ties the two files
  // together.
  EXPECT_TRUE(fs::exists(m->pending_dir() / "vellacor-1700000000.wav.json"));

  release();
  // A minute later, so the second recording gets a name of its own and the two rows can be told
  // apart by timestamp.
  now_ = at(1700000060);
  // This one save has to do three things: set up the database, add the waiting dictation and add
  // its own row.
  ASSERT_TRUE(m->save_transcription({0.1f}, "after", std::nullopt, std::nullopt));
  EXPECT_EQ(query_int(db(), "PRAGMA user_version"), 6);
  // Ordered by timestamp and not by id, so the test does not depend on which of the two rows was
  // inserted first. The kept row must carry the time it was spoken, 1700000000, not the time it
  // was added.
  EXPECT_EQ(query_rows(db(), "SELECT file_name, timestamp, transcription_text, post_processed_text, post_process_prompt "
                             "FROM transcription_history ORDER BY timestamp"),
            (Rows{{"vellacor-1700000000.wav", "1700000000", "while blocked", "rewritten", "the prompt"},
                  {"vellacor-1700000060.wav", "1700000060", "after", "NULL", "NULL"}}));
  EXPECT_TRUE(fs::is_empty(m->pending_dir()));
  EXPECT_TRUE(logs.contains(log::Level::info, "History database " + db().string() + " is available again"));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, UnavailableDatabase,
    ::testing::Values(
        UnavailableCase{"LockedByAnotherProgram",
                        [](const fs::path& db) -> std::function<void()> {
                          // Shared ownership because std::function needs a callable that can be
                          // copied, and because the lock lasts only as long as its connection
                          // lives inside the returned function.
                          auto holder = std::make_shared<sqlite::Connection>(raw_connection(db));
                          // The table gives the transaction something to write. The rollback
                          // discards it, so the manager later finds no foreign table in its way.
                          if (!holder->execute("BEGIN EXCLUSIVE") || !holder->execute("CREATE TABLE t (x)"))
                            throw std::runtime_error("cannot lock");
                          return [holder] { (void)holder->execute("ROLLBACK"); };
                        },
                        "another program keeps it locked"},
        UnavailableCase{"DirectoryInItsPlace",
                        [](const fs::path& db) -> std::function<void()> {
                          // The inner directory makes the outer one non-empty, so it cannot be
                          // cleared away by a simple remove; the release needs remove_all.
                          fs::create_directories(db / "inside");
                          return [db] { fs::remove_all(db); };
                        },
                        "a directory is in its place"}),
    [](const auto& info) { return std::string(info.param.name); });

// Damage below the header passes the start-up check and shows only when a
// row is written: the file is kept aside and the dictation saved in a fresh one.
TEST_F(HistoryManagerTest, DatabaseFoundDamagedAtSaveIsKeptAsideAndTheDictationSaved) {
  // The manager is made before the damage and is not made again, so the fault has to be found by
  // the save itself.
  auto m = make();
  add_row(1700000000);
  fixture_db_.reset();
  auto bytes = read_bytes(db());
  // Page 1 holds the header and the schema and stays intact. With a page size of 4096, for
  // example, bytes 4096 and up are overwritten, which is where the tables keep their rows.
  const std::size_t page = static_cast<std::size_t>(query_int(db(), "PRAGMA page_size"));
  // Without a second page the loop below would change nothing and the test would pass on a healthy
  // database.
  ASSERT_GT(bytes.size(), page);
  for (std::size_t i = page; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5);
  write_bytes(db(), bytes);

  log::Capture logs;
  ASSERT_TRUE(m.save_transcription({0.1f}, "kept", std::nullopt, std::nullopt));
  const auto rows = query_rows(db(), "SELECT file_name, transcription_text FROM transcription_history");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "kept");
  // The recording was written before the damage was noticed, and the row in the fresh database
  // must still point to it.
  EXPECT_TRUE(fs::exists(rec(rows[0][0])));

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().filename().string().starts_with("history.db.damaged-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_bytes(aside[0]), bytes);
  EXPECT_TRUE(logs.contains(log::Level::error, "kept it as " + aside[0].string()));
}

// --- saving -----------------------------------------------------------------

constexpr const char* kRowQuery =
    "SELECT file_name, timestamp, saved, title, transcription_text, post_processed_text, post_process_prompt, "
    "session_id, file_transcription_segments FROM transcription_history ORDER BY id";

TEST_F(HistoryManagerTest, DictationSaveWritesRecordingRowAndEvent) {
  HeadlessApp app;
  auto m = make(app.app());
  const std::vector<float> samples{0.5f, -1.0f};
  ASSERT_TRUE(m.save_transcription(samples, "hello world", std::nullopt, std::nullopt));

  EXPECT_EQ(query_rows(db(), kRowQuery),
            (Rows{{"vellacor-1700000000.wav", "1700000000", "0", "November 14, 2023 - 10:13PM", "hello world", "NULL",
                   "NULL", "NULL", "NULL"}}));
  const auto wav = read_bytes(rec("vellacor-1700000000.wav"));
  // A 44-byte WAV header plus two samples of 16 bits each: 44 + 2 * 2 = 48.
  ASSERT_EQ(wav.size(), 48u);
  // Samples are scaled by 32767, cut toward zero and stored low byte first. 0.5 gives 16383 =
  // 0x3FFF, so FF 3F; -1.0 gives -32767 = 0x8001, so 01 80.
  EXPECT_EQ(wav.substr(44), std::string("\xFF\x3F\x01\x80", 4));

  // Events reach the pages asynchronously, so the test waits for this one before it counts them.
  ASSERT_TRUE(app.backend().wait_for_page_event("history-updated", std::chrono::seconds(5)));
  auto events = app.backend().page_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "");  // every page
  EXPECT_TRUE(events[0].payload.is_null());
}

TEST_F(HistoryManagerTest, FileTranscriptionCopiesTheSourceAndStoresItsSegments) {
  HeadlessApp app;
  auto m = make(app.app());
  const fs::path source = dir_.path() / "talk.m4a";
  // The length is given because the content holds a zero byte; without it the string would end
  // after "m4a". It shows that the copy is made byte for byte.
  write_bytes(source, std::string("m4a\0bytes", 9));
  // The second segment has no times. They must come back as JSON null and not as 0.0, which would
  // be a real position in the audio.
  std::vector<FileTranscriptionSegment> segments{{0, "Hello", 0.0, 2.5}, {1, "there", std::nullopt, std::nullopt}};
  ASSERT_TRUE(m.save_file_transcription(source, "talk.m4a", "Hello there", segments));

  EXPECT_EQ(query_rows(db(), kRowQuery),
            (Rows{{"vellacor-file-1700000000.m4a", "1700000000", "0", "File: talk.m4a", "Hello there", "NULL", "NULL",
                   "NULL",
                   R"([{"index":0,"text":"Hello","start_time_sec":0.0,"end_time_sec":2.5},)"
                   R"({"index":1,"text":"there","start_time_sec":null,"end_time_sec":null}])"}}));
  EXPECT_EQ(read_bytes(rec("vellacor-file-1700000000.m4a")), std::string("m4a\0bytes", 9));
  EXPECT_TRUE(fs::exists(source));
  ASSERT_TRUE(app.backend().wait_for_page_event("history-updated", std::chrono::seconds(5)));
}

TEST_F(HistoryManagerTest, FileTranscriptionEdgeCases) {
  auto m = make();
  // No extension: "audio"; the display name only shapes the title; an empty
  // segment list is stored as [] and a second save in the same second keeps
  // its own copy.
  const fs::path bare = dir_.path() / "noext";
  write_bytes(bare, "one");
  // The display name climbs out of the directory and has its own extension. Neither reaches the
  // file name, which is built from the time and the source's extension.
  ASSERT_TRUE(m.save_file_transcription(bare, "../evil name.mp3", "a", std::vector<FileTranscriptionSegment>{}));
  write_bytes(bare, "two");
  // The clock has not moved, so the plain name is taken and the copy gets "-1" before the
  // extension. The source was rewritten in between, so an overwritten first copy would show up as
  // "two".
  ASSERT_TRUE(m.save_file_transcription(bare, "x", "b", std::nullopt));
  EXPECT_EQ(query_rows(db(), "SELECT file_name, title, file_transcription_segments FROM transcription_history ORDER BY id"),
            (Rows{{"vellacor-file-1700000000.audio", "File: ../evil name.mp3", "[]"},
                  {"vellacor-file-1700000000-1.audio", "File: x", "NULL"}}));
  EXPECT_EQ(read_bytes(rec("vellacor-file-1700000000.audio")), "one");
  EXPECT_EQ(read_bytes(rec("vellacor-file-1700000000-1.audio")), "two");

  auto missing = m.save_file_transcription(dir_.path() / "gone.wav", "gone.wav", "c", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to copy audio file: No such file or directory");
  // The copy comes before the row, so a source that is missing leaves the table at its two rows.
  EXPECT_EQ(count_rows(), 2);
}

TEST_F(HistoryManagerTest, RewriteAndEmptyTextAreStoredAsGiven) {
  auto m = make();
  // No samples and no text is still a valid save. The rewrite goes into its own column and does
  // not stand in for the empty transcript.
  ASSERT_TRUE(m.save_transcription({}, "", std::string("Hello."), std::string("Fix grammar")));
  EXPECT_EQ(query_rows(db(), kRowQuery),
            (Rows{{"vellacor-1700000000.wav", "1700000000", "0", "November 14, 2023 - 10:13PM", "", "Hello.",
                   "Fix grammar", "NULL", "NULL"}}));
  // An empty transcript must be stored as an empty string. NULL would mean that there is no value
  // at all.
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM transcription_history WHERE transcription_text IS NULL"), 0);
}

TEST_F(HistoryManagerTest, TwoSavesInOneSecondKeepTheirOwnRecordings) {
  auto m = make();
  ASSERT_TRUE(m.save_transcription({0.5f}, "first", std::nullopt, std::nullopt));
  // 1700000000.4 still counts as second 1700000000, so both saves ask for the same name and the
  // later one has to step aside to "-1".
  now_ += std::chrono::milliseconds(400);  // same second
  ASSERT_TRUE(m.save_transcription({-0.5f}, "second", std::nullopt, std::nullopt));

  auto rows = query_rows(db(), "SELECT file_name, transcription_text, timestamp FROM transcription_history ORDER BY id");
  EXPECT_EQ(rows, (Rows{{"vellacor-1700000000.wav", "first", "1700000000"},
                        {"vellacor-1700000000-1.wav", "second", "1700000000"}}));
  EXPECT_EQ(read_bytes(rec(rows[0][0])).substr(44), std::string("\xFF\x3F", 2));
  // -0.5 becomes -16383 = 0xC001, stored as 01 C0. The differing bytes show that neither save
  // wrote over the other's file.
  EXPECT_EQ(read_bytes(rec(rows[1][0])).substr(44), std::string("\x01\xC0", 2));
}

TEST_F(HistoryManagerTest, FailedRecordingWritesNoRowAndNoEvent) {
  HeadlessApp app;
  auto m = make(app.app());
  // Takes the folder away after the start, so the recording, the first step of the save, has
  // nowhere to go.
  fs::remove_all(m.recordings_dir());
  auto r = m.save_transcription({0.1f}, "lost", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source, ErrorSource::wav);
  EXPECT_EQ(count_rows(), 0);
  EXPECT_FALSE(fs::exists(m.recordings_dir()));  // only created at start-up
  // Not even "history-save-failed" is sent: that event belongs to a row that could not be written,
  // and here no row was tried.
  EXPECT_TRUE(app.backend().page_events().empty());
}

// A transcribed file's row that cannot be written takes its copy with it:
// nothing would ever list, play or prune the file, and the source stays. A
// dictation is kept for later instead, with its recording.
struct InsertFailure {
  const char* name;
  // Run once the schema is in place; from then on an insert into the history fails.
  const char* sql;
};

class FailedRowInsert : public HistoryManagerTest, public ::testing::WithParamInterface<InsertFailure> {};

// Gives the same failing insert to both kinds of save. A media file can be transcribed again from
// its source, while a dictation has no other copy, so the first is undone and the second is kept.
TEST_P(FailedRowInsert, RemovesTheCopyAndKeepsTheDictation) {
  HeadlessApp app;
  auto m = make(app.app());
  exec(db(), GetParam().sql);
  const fs::path source = dir_.path() / "clip.mp3";
  write_bytes(source, "mp3 bytes");
  EXPECT_FALSE(m.save_file_transcription(source, "clip.mp3", "text", std::nullopt));
  // The copy was made before the insert failed, so an empty directory means it was removed again
  // and not that it was never written.
  EXPECT_TRUE(fs::is_empty(m.recordings_dir()));
  EXPECT_EQ(read_bytes(source), "mp3 bytes");
  EXPECT_TRUE(app.backend().page_events().empty());

  auto kept = m.save_transcription({0.1f, 0.2f}, "kept", std::nullopt, std::nullopt);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().kept_for_later);
  EXPECT_TRUE(fs::exists(rec("vellacor-1700000000.wav")));
  EXPECT_TRUE(fs::exists(m.pending_dir() / "vellacor-1700000000.wav.json"));
  ASSERT_TRUE(app.backend().wait_for_page_event("history-save-failed", std::chrono::seconds(5)));
  const auto events = app.backend().page_events();
  // A single event for two failed saves: the file save reported through its result alone, the
  // dictation also told the pages.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["kept"], true);
  EXPECT_FALSE(events[0].payload["error"].get<std::string>().empty());
}

// RAISE(ABORT) undoes the one INSERT and returns the given text as the error. In the other case
// the table is gone, which must not be treated as damage that moves the row to a fresh database.
INSTANTIATE_TEST_SUITE_P(
    Causes, FailedRowInsert,
    ::testing::Values(InsertFailure{"MissingTable", "DROP TABLE transcription_history"},
                      InsertFailure{"RefusedInsert",
                                    "CREATE TRIGGER refuse BEFORE INSERT ON transcription_history "
                                    "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryManagerTest, FailedRetentionKeepsTheRowAndSendsNoEvent) {
  HeadlessApp app;
  auto m = make(app.app());
  // With a limit of 0 the row just saved is itself due for pruning, so retention has to run into
  // the trigger.
  settings_ = {RetentionPeriod::preserve_limit, 0};
  exec(db(), "CREATE TRIGGER no_delete BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'locked'); END");
  auto r = m.save_transcription({0.1f}, "kept", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "locked");
  // The insert was complete before retention began. A pruning failure is reported but does not
  // take back the dictation.
  EXPECT_EQ(count_rows(), 1);
  EXPECT_TRUE(fs::exists(rec("vellacor-1700000000.wav")));
  EXPECT_TRUE(app.backend().page_events().empty());
}

TEST_F(HistoryManagerTest, RowWriterStoresSegmentsAndEnforcesSessions) {
  auto m = make();
  log::Capture logs;
  // Session 42 does not exist. SQLite checks foreign keys only on connections that ask for it, so
  // this also proves that the manager's connections do.
  auto orphan = m.save_entry({.file_name = "a.wav", .timestamp = 1, .title = "A", .transcription_text = "a",
                              .session_id = 42});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().source, ErrorSource::database);
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count_rows(), 0);

  // The first session in an empty table gets id 1, which the next entry refers to.
  exec(db(), "INSERT INTO meeting_sessions (title, start_timestamp) VALUES ('Meeting', 1)");
  ASSERT_TRUE(m.save_entry({.file_name = "vellacor-meeting-1000.wav", .timestamp = 1, .title = "M",
                            .transcription_text = "m", .session_id = 1}));
  EXPECT_TRUE(logs.contains(log::Level::debug, "Saved transcription to database (session_id: 1)"));
  ASSERT_TRUE(m.save_entry({.file_name = "vellacor-file-2.m4a", .timestamp = 2, .title = "File: talk.m4a",
                            .transcription_text = "Hello",
                            .segments = std::vector<FileTranscriptionSegment>{{0, "Hello", 0.0, 2.5}}}));
  EXPECT_TRUE(logs.contains(log::Level::debug, "Saved transcription to database (session_id: none)"));
  // An empty list is not the same as no list: it is stored as "[]", while the meeting row above,
  // which gave none, has NULL.
  ASSERT_TRUE(m.save_entry({.file_name = "vellacor-file-3.", .timestamp = 3, .title = "File: x",
                            .transcription_text = "", .segments = std::vector<FileTranscriptionSegment>{}}));

  EXPECT_EQ(query_rows(db(), "SELECT session_id, file_transcription_segments FROM transcription_history ORDER BY id"),
            (Rows{{"1", "NULL"},
                  {"NULL", R"([{"index":0,"text":"Hello","start_time_sec":0.0,"end_time_sec":2.5}])"},
                  {"NULL", "[]"}}));

  // A segment text that cannot be encoded fails before anything is written.
  auto bad = m.save_entry({.file_name = "b", .timestamp = 4, .title = "B", .transcription_text = "b",
                           .segments = std::vector<FileTranscriptionSegment>{{0, "\xff", {}, {}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().source, ErrorSource::json);
  EXPECT_EQ(count_rows(), 3);
}

TEST_F(HistoryManagerTest, BackgroundSaveLogsItsFailure) {
  HeadlessApp app;
  auto m = std::make_shared<const HistoryManager>(make(app.app()));
  log::Capture logs;
  // The future is waited for here, though the dictation pipeline does not do so; without get() the
  // row might not be there yet.
  spawn_save_transcription(m, {0.2f}, "ok", std::nullopt, std::nullopt).get();
  EXPECT_EQ(count_rows(), 1);
  EXPECT_TRUE(app.backend().wait_for_page_event("history-updated", std::chrono::seconds(5)));

  fs::remove_all(m->recordings_dir());
  // get() must return normally even though the save fails: the error goes to the log and is not
  // thrown through the future.
  spawn_save_transcription(m, {0.2f}, "lost", std::nullopt, std::nullopt).get();
  EXPECT_TRUE(logs.contains(log::Level::error, "Failed to save transcription to history: No such file or directory"));
  EXPECT_EQ(count_rows(), 1);
}

// --- dictations kept for later ----------------------------------------------

// Kept while a directory stands in the database's place, then added by the
// retry once it is gone, with no other save or look at the history.
TEST_F(HistoryManagerTest, KeptDictationIsAddedByTheRetryOnceTheDatabaseCanBeWritten) {
  HeadlessApp app;
  // Blocks the database before the manager exists, so the dictation is refused at its row and has
  // to wait.
  fs::create_directories(db() / "inside");
  // Built by hand instead of through make(), because the default retry interval of 5 seconds would
  // make the test slow.
  auto created = HistoryManager::create(dir_.path(), {.app = app.app(),
                                                      .retention_settings = [this] { return settings_; },
                                                      .clock = [this] { return now_; },
                                                      .pending_retry_interval = std::chrono::milliseconds(50)});
  ASSERT_TRUE(created) << created.error().message();
  // The retry holds the manager weakly, so this shared pointer is what keeps it going. Dropping it
  // would end the retry with the dictation still waiting.
  auto m = std::make_shared<const HistoryManager>(std::move(*created));
  std::optional<HistoryError> reported;
  // The callback writes to a local by reference, which works because get() keeps this scope alive
  // until the task has finished.
  spawn_save_transcription(m, {0.2f}, "said while blocked", std::nullopt, std::nullopt,
                           [&](const HistoryError& e) { reported = e; })
      .get();
  ASSERT_TRUE(reported);
  EXPECT_TRUE(reported->kept_for_later);
  EXPECT_TRUE(m->has_pending_entries());
  // Long enough for several tries at 50 ms, each of which must fail without losing the entry.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(m->has_pending_entries()) << "added while the database could not be written";

  fs::remove_all(db());
  // Polls for up to 500 * 10 ms = 5 seconds and stops as soon as the entry is in, so a slow
  // machine does not fail the test.
  for (int i = 0; i < 500 && m->has_pending_entries(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(m->has_pending_entries());
  EXPECT_EQ(query_rows(db(), "SELECT file_name, transcription_text FROM transcription_history"),
            (Rows{{"vellacor-1700000000.wav", "said while blocked"}}));
  EXPECT_TRUE(fs::exists(rec("vellacor-1700000000.wav")));
  EXPECT_TRUE(app.backend().wait_for_page_event("history-updated", std::chrono::seconds(5)));
}

// Nowhere to keep it beside the database either: it is held for the run and
// added when the history is next listed.
TEST_F(HistoryManagerTest, KeptDictationThatCannotBeWrittenDownIsHeldForTheRun) {
  fs::create_directories(db() / "inside");
  // A plain file under the name of the waiting directory, so the entry cannot be written beside
  // the database either and memory is the last place left.
  write_bytes(dir_.path() / std::string(kPendingDirName), "a file in the way");
  auto m = make();
  log::Capture logs;
  auto r = m.save_transcription({0.1f}, "held", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().kept_for_later);
  EXPECT_TRUE(m.has_pending_entries());
  EXPECT_TRUE(logs.contains(log::Level::error, "holding it until it can be added while the application runs"));

  fs::remove_all(db());
  // Listing adds what is waiting before it reads the rows, so the held dictation already shows up
  // in this first answer.
  auto listed = list_history_entries(m);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).transcription_text, "held");
  // The row keeps the name of the recording written at the time of the failed save, so the audio
  // still belongs to it.
  EXPECT_EQ(listed->at(0).file_name, "vellacor-1700000000.wav");
  EXPECT_FALSE(m.has_pending_entries());
}

// What an earlier run kept is added when the manager starts, once each even
// when its file could not be removed after the row went in; a file that is
// no entry stays for the user.
TEST_F(HistoryManagerTest, EntriesKeptByAnEarlierRunAreAddedAtStartOnce) {
  { make(); }
  const fs::path pending = dir_.path() / std::string(kPendingDirName);
  // Written with the newer entry first. The ids found below follow the timestamps, 10 before 20,
  // which shows that entries are added oldest first and not in the order they were written.
  ASSERT_TRUE(write_pending_entry(pending, {.file_name = "vellacor-20.wav", .timestamp = 20, .title = "B",
                                            .transcription_text = "second", .post_processed_text = "Second."}));
  ASSERT_TRUE(write_pending_entry(pending, {.file_name = "vellacor-10.wav", .timestamp = 10, .title = "A",
                                            .transcription_text = "first"}));
  // Cut off before its closing brace, so it does not parse. The check below wants it back
  // unchanged: it is neither added nor removed.
  write_bytes(pending / "broken.json", "{\"file_name\": \"../x.wav\"");
  auto m = make();
  EXPECT_EQ(query_rows(db(), "SELECT file_name, timestamp, title, transcription_text, post_processed_text "
                             "FROM transcription_history ORDER BY id"),
            (Rows{{"vellacor-10.wav", "10", "A", "first", "NULL"}, {"vellacor-20.wav", "20", "B", "second", "Second."}}));
  EXPECT_EQ(read_bytes(pending / "broken.json"), "{\"file_name\": \"../x.wav\"");

  // Writes the entry of an existing row once more, which looks just like a file that could not be
  // removed after its row went in.
  ASSERT_TRUE(write_pending_entry(pending, {.file_name = "vellacor-10.wav", .timestamp = 10, .title = "A",
                                            .transcription_text = "first"}));
  // The recording already has a row, so nothing is added and the count is 0. The leftover file is
  // still cleared away, or it would be offered again at each start.
  EXPECT_EQ(m.add_pending_entries(), 0u);
  EXPECT_EQ(count_rows(), 2);
  EXPECT_FALSE(fs::exists(pending / "vellacor-10.wav.json"));
}

// --- retention --------------------------------------------------------------

TEST_F(HistoryManagerTest, CountRuleDeletesTheOldestRowsWithTheirFiles) {
  auto m = make();
  std::vector<std::int64_t> ids;
  // 105 unsaved rows with times 1000 to 1104 against a limit of 100: the five from 1000 to 1004
  // have to go, and ids[5] is the first to stay.
  for (int i = 0; i < 105; ++i) ids.push_back(add_row(1000 + i));
  std::vector<std::string> oldest;
  // Read before the cleanup, since a name cannot be looked up once its row is deleted.
  for (int i = 0; i < 5; ++i) oldest.push_back(file_of(ids[static_cast<std::size_t>(i)]));
  log::Capture logs;
  ASSERT_TRUE(m.cleanup_old_entries());
  EXPECT_EQ(count_rows(), 100);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(row_exists(ids[static_cast<std::size_t>(i)]));
    EXPECT_FALSE(fs::exists(rec(oldest[static_cast<std::size_t>(i)])));
  }
  EXPECT_TRUE(row_exists(ids[5]));
  EXPECT_TRUE(fs::exists(rec(file_of(ids[5]))));
  EXPECT_TRUE(logs.contains(log::Level::debug, "Cleaned up 5 old history entries by count"));
  EXPECT_TRUE(logs.contains(log::Level::debug, "Deleted old WAV file: " + rec(oldest[0]).string()));
}

TEST_F(HistoryManagerTest, PruningNeverDeletesAFileOutsideTheRecordingsDirectory) {
  auto m = make();
  write_bytes(dir_.path() / "outside.wav", "keep");
  // No file is made for these three, because their names are replaced below.
  const auto escaping = add_row(1, /*saved=*/false, /*with_file=*/false);
  const auto absolute = add_row(2, /*saved=*/false, /*with_file=*/false);
  const auto parent = add_row(3, /*saved=*/false, /*with_file=*/false);
  const auto plain = add_row(4);
  const std::string plain_file = file_of(plain);
  // Gives the three rows a relative path that climbs out, an absolute path, and the parent
  // directory itself. The fourth row keeps its plain name and serves as the control.
  ASSERT_TRUE(fixture_db_->execute(fmt::format(
      "UPDATE transcription_history SET file_name = CASE id WHEN {} THEN '../outside.wav' WHEN {} THEN '{}' "
      "ELSE '..' END WHERE id IN ({}, {}, {})",
      escaping, absolute, (dir_.path() / "outside.wav").string(), escaping, absolute, parent)));
  // A limit of 0 makes each of the four unsaved rows due for deletion.
  settings_.history_limit = 0;
  log::Capture logs;
  ASSERT_TRUE(m.cleanup_old_entries());
  // The rows go; the files they name outside the directory stay.
  EXPECT_EQ(count_rows(), 0);
  EXPECT_TRUE(fs::exists(dir_.path() / "outside.wav"));
  EXPECT_TRUE(fs::exists(dir_.path() / "recordings"));
  EXPECT_FALSE(fs::exists(rec(plain_file)));
  // Four rows went but the message says 1, because it counts removed files and only the plain
  // recording was one.
  EXPECT_TRUE(logs.contains(log::Level::debug, "Cleaned up 1 old history entries by count"));
}

TEST_F(HistoryManagerTest, SavedRowsAreNeitherDeletedNorCounted) {
  auto m = make();
  // The saved rows are older than the unsaved ones, so a rule that ignored the flag would delete
  // them first.
  for (int i = 0; i < 50; ++i) add_row(10 + i, /*saved=*/true);
  for (int i = 0; i < 100; ++i) add_row(500 + i);
  // Exactly 100 unsaved rows at a limit of 100, so nothing goes. If the 50 saved ones counted, 150
  // would be over the limit.
  ASSERT_TRUE(m.cleanup_old_entries());
  EXPECT_EQ(count_rows(), 150);

  // 100 unsaved rows minus 95 allowed leaves 5 to delete, and 150 - 5 = 145.
  settings_.history_limit = 95;
  ASSERT_TRUE(m.cleanup_old_entries());
  EXPECT_EQ(count_rows(), 145);
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM transcription_history WHERE saved = 1"), 50);
}

TEST_F(HistoryManagerTest, AgeRuleAtItsBoundaryWithTheInjectedClock) {
  auto m = make();
  const std::int64_t now = 1700000000;
  // Three days are 3 * 86400 = 259200 seconds. A row of exactly that age stays, and one a second
  // older goes.
  const auto exact = add_row(now - 259200);
  const auto older = add_row(now - 259201);
  const auto older_saved = add_row(now - 999999, /*saved=*/true);
  // The limit of 0 must have no effect under an age rule; otherwise the row at the boundary would
  // be deleted as well.
  settings_ = {RetentionPeriod::days3, 0};
  log::Capture logs;
  ASSERT_TRUE(m.cleanup_old_entries());
  EXPECT_TRUE(row_exists(exact));
  EXPECT_FALSE(row_exists(older));
  EXPECT_TRUE(row_exists(older_saved));
  EXPECT_TRUE(logs.contains(log::Level::debug, "Cleaned up 1 old history entries based on retention period"));

  // A second later the boundary row is over age too.
  now_ += std::chrono::seconds(1);
  ASSERT_TRUE(m.cleanup_old_entries());
  EXPECT_FALSE(row_exists(exact));
}

TEST_F(HistoryManagerTest, NeverRuleDoesNotEvenOpenTheDatabase) {
  auto m = make();
  add_row(1);
  // Moves the real database away and puts a directory in its place, so any attempt to open it
  // fails and cannot go unnoticed.
  fs::rename(db(), dir_.path() / "moved.db");
  fs::create_directory(db());  // nothing can open this as a database
  settings_ = {RetentionPeriod::never, 0};
  EXPECT_TRUE(m.cleanup_old_entries());
  // The control: under a rule that does need the database the same directory causes an error, so
  // the success above means it was not opened.
  settings_ = {RetentionPeriod::preserve_limit, 0};
  auto r = m.cleanup_old_entries();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source, ErrorSource::database);
}

TEST_F(HistoryManagerTest, MissingRecordingIsNeitherCountedNorLogged) {
  auto m = make();
  add_row(1, false, /*with_file=*/false);
  add_row(2);
  // With one place left the newer row stays, and the older one, which has no recording, is
  // deleted.
  settings_ = {RetentionPeriod::preserve_limit, 1};
  log::Capture logs;
  ASSERT_TRUE(m.cleanup_old_entries());
  EXPECT_EQ(count_rows(), 1);
  // The row is gone, yet no file was removed, so the count is 0 and no message is due. A missing
  // recording is no error either.
  EXPECT_FALSE(logs.contains(log::Level::debug, "Cleaned up"));
  EXPECT_FALSE(logs.contains(log::Level::error, "Failed to delete"));
}

TEST_F(HistoryManagerTest, FailingDeleteInTheMiddleOfAPruneStopsThere) {
  auto m = make();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(add_row(100 + i));
  std::vector<std::string> files;
  for (auto id : ids) files.push_back(file_of(id));
  // Pruned newest first with a limit of 0: ids[4], ids[3], then ids[2] fails.
  exec(db(), fmt::format("CREATE TRIGGER stuck BEFORE DELETE ON transcription_history WHEN old.id = {} "
                         "BEGIN SELECT RAISE(ABORT, 'row is stuck'); END",
                         ids[2]));
  settings_ = {RetentionPeriod::preserve_limit, 0};
  // Each DELETE commits on its own, so the two made before the failure are not rolled back.
  auto r = m.cleanup_old_entries();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "row is stuck");
  for (std::size_t i = 0; i < 5; ++i) {
    // Indexes 4 and 3 were done before the failure, 2 failed, and 1 and 0 were not reached. Row 2
    // also keeps its recording, because the file is removed only after its row is gone.
    const bool pruned = i >= 3;
    EXPECT_EQ(row_exists(ids[i]), !pruned) << i;
    EXPECT_EQ(fs::exists(rec(files[i])), !pruned) << i;
  }

  // The same through a list: the entries before the failure are gone, the rest stay.
  std::vector<EntryRef> list;
  // Oldest first this time: the list is worked through in the order given, so 0 and 1 go and the
  // trigger stops the run at 2.
  for (std::size_t i = 0; i < 3; ++i) list.push_back({ids[i], files[i]});
  auto d = m.delete_entries(list);
  ASSERT_FALSE(d);
  EXPECT_FALSE(row_exists(ids[0]));
  EXPECT_FALSE(row_exists(ids[1]));
  EXPECT_TRUE(row_exists(ids[2]));
  EXPECT_TRUE(fs::exists(rec(files[2])));
}

TEST_F(HistoryManagerTest, UnremovableRecordingIsLoggedAndTheRunGoesOn) {
  auto m = make();
  const auto stuck = add_row(1, false, /*with_file=*/false);
  const auto other = add_row(2);
  const auto other_file = file_of(other);
  // A non-empty directory under the recording's name cannot be removed.
  fs::create_directories(rec(file_of(stuck)) / "inner");
  // The names are taken into the list now, because the rows they come from are deleted first.
  std::vector<EntryRef> list = {{stuck, file_of(stuck)}, {other, other_file}};
  log::Capture logs;
  auto removed = m.delete_entries(list);
  ASSERT_TRUE(removed);
  // Two rows deleted but one file removed. The returned number counts files, so it cannot be used
  // to tell how many entries went.
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(count_rows(), 0);
  EXPECT_TRUE(logs.contains(log::Level::error, "Failed to delete WAV file " + rec(list[0].file_name).string() + ": "));
  EXPECT_FALSE(fs::exists(rec(other_file)));
  // An empty list is a success with nothing removed.
  EXPECT_EQ(m.delete_entries({}), 0u);
}

TEST_F(HistoryManagerTest, MeetingSegmentsArePrunedAndTheirSessionStays) {
  auto m = make();
  exec(db(), "INSERT INTO meeting_sessions (title, start_timestamp) VALUES ('Meeting', 1)");
  add_row(1, false, true, 1);
  add_row(2, false, true, 1);
  settings_ = {RetentionPeriod::preserve_limit, 0};
  ASSERT_TRUE(m.cleanup_old_entries());
  EXPECT_EQ(count_rows(), 0);
  // Only the segments fall under retention; the session row remains even when it has none left.
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM meeting_sessions"), 1);
}

// A saved meeting session keeps its segments and their recordings under
// every rule, and they count toward no limit; an unsaved session's segments
// go as before.
TEST_F(HistoryManagerTest, SegmentsOfASavedMeetingSessionAreKeptAndNotCounted) {
  // Runs the same data under the count rule and the age rule, since each of them has to leave out
  // saved sessions by itself.
  for (auto period : {RetentionPeriod::preserve_limit, RetentionPeriod::days3}) {
    SCOPED_TRACE(static_cast<int>(period));
    // Starts the round on an empty directory; in the first round there is nothing to remove yet.
    // Session ids begin at 1 again with the new file, which the rows below rely on.
    fs::remove_all(dir_.path() / "recordings");
    fs::remove(db());
    // The old connection still points to the removed file, and without the reset the second round
    // would write its rows there.
    fixture_db_.reset();
    auto m = make();
    exec(db(), "INSERT INTO meeting_sessions (title, start_timestamp, saved) VALUES ('Kept', 1, 1)");
    exec(db(), "INSERT INTO meeting_sessions (title, start_timestamp, saved) VALUES ('Not kept', 2, 0)");
    const auto kept_a = add_row(100, false, true, 1);
    const auto kept_b = add_row(200, false, true, 1);
    // Belongs to the unsaved session 2. Under the count rule the newest row takes the one place,
    // and under the age rule a time of 150 is far more than three days back, so it goes either
    // way.
    const auto gone = add_row(150, false, true, 2);
    // Stamped with the fixture's current time, so the age rule keeps it as well.
    const auto newest = add_row(now_.time_since_epoch() / std::chrono::seconds(1));
    settings_ = {period, 1};
    ASSERT_TRUE(m.cleanup_old_entries());
    EXPECT_TRUE(row_exists(kept_a));
    EXPECT_TRUE(row_exists(kept_b));
    EXPECT_TRUE(fs::exists(rec(file_of(kept_a))));
    EXPECT_TRUE(fs::exists(rec(file_of(kept_b))));
    EXPECT_FALSE(row_exists(gone));
    EXPECT_TRUE(row_exists(newest)) << "the saved segments took the place the limit leaves";
  }
}

}  // namespace
}  // namespace vellacor::history
