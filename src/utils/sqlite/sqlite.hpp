#pragma once
// A thin RAII layer over the SQLite C API: connections, prepared statements
// and transactions, with SQLite's own error texts carried as values.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vellacor::sqlite {

struct Error {
  int code = 0;         // extended result code (SQLITE_CONSTRAINT_FOREIGNKEY, ...)
  std::string message;  // SQLite's own text

  int primary_code() const { return code & 0xff; }
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

struct OpenOptions {
  bool create = true;  // create the file when it is missing
  std::chrono::milliseconds busy_timeout{5000};
  bool foreign_keys = true;
};

class Statement;

class Connection {
 public:
  // Opens read-write; a connection belongs to one thread at a time.
  static Result<Connection> open(const std::filesystem::path& path, const OpenOptions& options = {});

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Runs one or more statements that return no rows.
  Status execute(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The first column of the first row, or nullopt when there is no row or it is NULL.
  Result<std::optional<std::int64_t>> query_int64(std::string_view sql);

  Result<std::int32_t> user_version();
  Status set_user_version(std::int32_t version);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  Error last_error() const;
  std::unique_ptr<sqlite3, Closer> db_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Parameters are numbered from 1, as in "?1".
  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_null(int index);
  Status bind_optional_text(int index, const std::optional<std::string>& value);
  Status bind_optional_int64(int index, std::optional<std::int64_t> value);

  // True when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Steps until the statement has finished, ignoring any rows.
  Status run();
  Status reset();

  int column_count() const;
  // Columns are numbered from 0.
  std::optional<int> column_index(std::string_view name) const;
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;

 private:
  friend class Connection;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check(int rc) const;
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// A transaction that rolls back when it is dropped without a commit.
class Transaction {
 public:
  static Result<Transaction> begin_deferred(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

}  // namespace vellacor::sqlite
