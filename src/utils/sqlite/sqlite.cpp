/*
 * Wraps the SQLite C API in owning C++ types that return errors as values. A Connection opens and
 * configures the database and prepares Statements; a Statement is bound, stepped and read, then
 * reset for reuse. A Transaction begins on a Connection and rolls back on destruction unless its
 * commit succeeded. Statements and Transactions keep plain pointers to what they came from, so the
 * connection has to outlive their use.
 */
#include "utils/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <fmt/format.h>

namespace vellacor::sqlite {

namespace {

// Without a handle only the general text for rc is available. With one, SQLite reports on its most
// recent call, so this must run before another call on the same connection replaces the error.
Error error_of(sqlite3* db, int rc) {
  if (db == nullptr) return Error{rc, sqlite3_errstr(rc)};
  return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

}  // namespace

// --- Connection -------------------------------------------------------------

void Connection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Takes ownership before rc is checked, because SQLite usually hands back a handle even when
  // opening fails, and that handle must be closed too.
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    Error e = error_of(raw, rc);
    e.message = fmt::format("{}: {}", e.message, path.string());
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(raw, 1);
  auto timeout = options.busy_timeout.count();
  // SQLite takes an int of milliseconds, so a longer wait is capped at INT_MAX instead of wrapping
  // to a negative number, which would turn waiting off.
  rc = sqlite3_busy_timeout(raw, timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout));
  if (rc != SQLITE_OK) return std::unexpected(conn.last_error());
  // SQLite holds this setting per connection and not in the file, so it is set at each open, in
  // both directions, instead of relying on the library's default.
  if (auto r = conn.execute(options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF"); !r)
    return std::unexpected(r.error());
  return conn;
}

Error Connection::last_error() const { return error_of(db_.get(), sqlite3_errcode(db_.get())); }

Status Connection::execute(std::string_view sql) {
  // sqlite3_exec needs a terminated string.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The message is copied into the Error before its buffer, which SQLite allocated, is freed
  // below.
  Error e{sqlite3_extended_errcode(db_.get()), message != nullptr ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return std::unexpected(std::move(e));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed along, so sql need not be terminated. Only the first statement in the
  // text is compiled; execute() runs several.
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  return Statement(db_.get(), stmt);
}

// Reads the first column of the first row. Failure gives an error, while no row and a NULL value
// both give an empty optional.
Result<std::optional<std::int64_t>> Connection::query_int64(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // The row test must come first, since columns can be read only while a row is current.
  if (!*row || stmt->column_is_null(0)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt->column_int64(0));
}

Result<std::int32_t> Connection::user_version() {
  auto v = query_int64("PRAGMA user_version");
  if (!v) return std::unexpected(v.error());
  // SQLite keeps the value as a 32-bit signed integer in the file header.
  return static_cast<std::int32_t>(v->value_or(0));
}

Status Connection::set_user_version(std::int32_t version) {
  return execute(fmt::format("PRAGMA user_version = {}", version));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

// --- Statement --------------------------------------------------------------

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

// Suits calls that succeed with SQLITE_OK only. step() does its own mapping, because SQLITE_ROW
// and SQLITE_DONE are successes with other codes.
Status Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_of(db_, rc));
}

// Parameter indexes start at 1, while the column numbers of the readers below start at 0.
Status Statement::bind_int64(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_.get(), index, value));
}
Status Statement::bind_double(int index, double value) {
  return check(sqlite3_bind_double(stmt_.get(), index, value));
}
Status Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before step().
  return check(sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_.get(), index)); }
Status Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}
Status Statement::bind_optional_int64(int index, std::optional<std::int64_t> value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

// Steps to the end and discards any rows. It does not reset the statement; call reset() before
// binding again.
Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

Status Statement::reset() {
  // SQLite returns the error of a failed last step here once more, so an error does not mean that
  // the reset itself failed. The bindings are cleared in either case, and unbound parameters then
  // read as NULL.
  int rc = sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  return check(rc);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_.get()); }

// Compares names exactly, letter case included, and returns the first match if two columns share a
// name.
std::optional<int> Statement::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_.get(), i);
    if (c != nullptr && name == c) return i;
  }
  return std::nullopt;
}

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_.get(), column); }

std::string Statement::column_text(int column) const {
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  if (text == nullptr) return {};
  // The byte count is asked for after the text, so it measures the converted UTF-8 form. Using it
  // also keeps zero bytes inside the value.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  // Tells NULL from an empty string, which column_text() alone returns alike. The type is checked
  // first because a conversion may change what SQLite reports for it.
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

// --- Transaction ------------------------------------------------------------

Result<Transaction> Transaction::begin_deferred(Connection& connection) {
  // A deferred transaction takes no lock until its first read or write, so a busy database shows
  // up at that later statement.
  if (auto r = connection.execute("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
  // Disarms the source, so that its destructor does not roll back the transaction that now belongs
  // to this object.
  other.connection_ = nullptr;
}

Transaction::~Transaction() {
  // SQLite ends a transaction by itself after some errors and is then back in autocommit mode; a
  // ROLLBACK would only fail.
  if (connection_ != nullptr && sqlite3_get_autocommit(connection_->handle()) == 0)
    (void)connection_->execute("ROLLBACK");
}

Status Transaction::commit() {
  if (connection_ == nullptr) return {};
  auto r = connection_->execute("COMMIT");
  // Cleared only on success. After a failed commit, such as a busy database, the caller may try
  // again, and otherwise the destructor rolls back.
  if (r) connection_ = nullptr;
  return r;
}

}  // namespace vellacor::sqlite
