/*
 * Runs the SQLite wrapper against real database files and checks values, transactions, errors and
 * locking through its public calls. The fixture gives each test a fresh temporary directory, and
 * open_db opens t.db inside it. Calling open_db twice in one test therefore yields two connections
 * to the same data, which the foreign-key and locking tests rely on.
 */
#include "utils/sqlite/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

namespace fs = std::filesystem;
using namespace vellacor::sqlite;

namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the template must be a mutable string and holds
    // the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "sqlite-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Runs after the test body has returned, so its local connections are closed before the
  // directory goes.
  void TearDown() override { fs::remove_all(dir_); }

  // Uses EXPECT because gtest's ASSERT macros return void and cannot appear in a function that
  // returns a value.
  Connection open_db(OpenOptions options = {}) {
    auto c = Connection::open(dir_ / "t.db", options);
    EXPECT_TRUE(c.has_value()) << c.error().message;
    return std::move(*c);
  }

  fs::path dir_;
};

TEST_F(SqliteTest, ValuesRoundTripWithNullsAndEmbeddedZeros) {
  auto db = open_db();
  ASSERT_TRUE(db.execute("CREATE TABLE t (a INTEGER, b TEXT, c REAL, d TEXT)"));
  auto ins = db.prepare("INSERT INTO t (a, b, c, d) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(ins);
  // The explicit length keeps all three bytes; built from the bare literal, the string would end
  // at "x".
  const std::string with_zero("x\0y", 3);
  ASSERT_TRUE(ins->bind_int64(1, std::numeric_limits<std::int64_t>::min()));
  ASSERT_TRUE(ins->bind_text(2, with_zero));
  ASSERT_TRUE(ins->bind_double(3, 2.5));
  ASSERT_TRUE(ins->bind_optional_text(4, std::nullopt));
  ASSERT_TRUE(ins->run());
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 1);

  // A reset statement is reusable and forgets the old bindings.
  ASSERT_TRUE(ins->reset());
  // Parameters 2 and 3 stay unbound on purpose: the second row's b must read back as NULL, not as
  // the first row's text.
  ASSERT_TRUE(ins->bind_optional_int64(1, std::nullopt));
  ASSERT_TRUE(ins->bind_optional_text(4, std::string("d")));
  ASSERT_TRUE(ins->run());

  auto sel = db.prepare("SELECT a, b, c, d FROM t ORDER BY rowid");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->column_index("d"), 3);
  EXPECT_EQ(sel->column_index("missing"), std::nullopt);
  // Comparing with true checks the row itself; a bare ASSERT_TRUE would also pass on a successful
  // step that found no row.
  ASSERT_EQ(sel->step(), true);
  EXPECT_EQ(sel->column_int64(0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(sel->column_text(1), with_zero);
  EXPECT_EQ(sel->column_double(2), 2.5);
  EXPECT_EQ(sel->column_optional_text(3), std::nullopt);
  ASSERT_EQ(sel->step(), true);
  EXPECT_TRUE(sel->column_is_null(0));
  EXPECT_TRUE(sel->column_is_null(1));
  EXPECT_EQ(sel->column_optional_text(3), "d");
  EXPECT_EQ(sel->step(), false);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto db = open_db();
  ASSERT_TRUE(db.execute("CREATE TABLE t (a INTEGER)"));
  {
    auto tx = Transaction::begin_deferred(db);
    ASSERT_TRUE(tx);
    // SQLite keeps user_version in the database file, so the rollback undoes it together with the
    // insert.
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1); PRAGMA user_version = 9;"));
  }
  EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM t")->value(), 0);
  EXPECT_EQ(db.user_version(), 0);
  {
    auto tx = Transaction::begin_deferred(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(db.set_user_version(-3));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(db.query_int64("SELECT a FROM t")->value(), 2);
  EXPECT_EQ(db.user_version(), -3);
  // The arrow reaches through the Result to the optional, so this tests for a missing row, not for
  // an error.
  EXPECT_EQ(db.query_int64("SELECT a FROM t WHERE a = 99")->has_value(), false);
}

TEST_F(SqliteTest, ErrorsCarrySqliteTextAndCode) {
  auto db = open_db();
  ASSERT_TRUE(db.execute("CREATE TABLE p (id INTEGER PRIMARY KEY); "
                         "CREATE TABLE c (p INTEGER REFERENCES p(id));"));
  // Foreign keys are enforced by default.
  auto fk = db.execute("INSERT INTO c VALUES (7)");
  ASSERT_FALSE(fk);
  // The full extended code is compared here; primary_code() would reduce 787 to 19, the general
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(fk.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_EQ(fk.error().message, "FOREIGN KEY constraint failed");

  auto syntax = db.prepare("SELEKT 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().primary_code(), SQLITE_ERROR);
  EXPECT_NE(syntax.error().message.find("syntax error"), std::string::npos);

  // Enforcement is set per connection, so this one accepts 8 although p is empty.
  auto off = open_db({.foreign_keys = false});
  EXPECT_TRUE(off.execute("INSERT INTO c VALUES (8)"));

  // SQLite can create a missing file but not its missing parent directories.
  auto missing = Connection::open(dir_ / "no" / "such" / "t.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().primary_code(), SQLITE_CANTOPEN);
  EXPECT_NE(missing.error().message.find("t.db"), std::string::npos);

  auto no_create = Connection::open(dir_ / "absent.db", {.create = false});
  EXPECT_FALSE(no_create);
  EXPECT_FALSE(fs::exists(dir_ / "absent.db"));
}

TEST_F(SqliteTest, WriterMeetsLockAsBusyAfterTimeout) {
  auto a = open_db();
  auto b = open_db({.busy_timeout = std::chrono::milliseconds(20)});
  ASSERT_TRUE(a.execute("CREATE TABLE t (x INTEGER)"));
  // EXCLUSIVE takes the lock at once, whereas a plain BEGIN would wait for the first read or
  // write.
  ASSERT_TRUE(a.execute("BEGIN EXCLUSIVE"));
  auto r = b.execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().primary_code(), SQLITE_BUSY);
  ASSERT_TRUE(a.execute("COMMIT"));
  EXPECT_TRUE(b.execute("INSERT INTO t VALUES (1)"));
}

}  // namespace
