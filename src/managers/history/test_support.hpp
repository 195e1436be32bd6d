/*
 * Gives tests whole-file byte access and one-shot SQL. Each SQL helper opens a new connection
 * through raw_connection, so nothing but the file carries over from one call to the next, and a
 * failure to open, prepare or execute is thrown, which ends the test at the broken step.
 */
#pragma once
// Helpers for the history tests: a private temporary directory and direct
// looks into a database file without going through the manager.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/temp_dir.hpp"
#include "utils/sqlite/sqlite.hpp"

namespace vellacor::history::testing {

using TempDir = vellacor::core::TempDir;

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content of the file.
inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Foreign keys stay off, so a test can store rows that the enforced constraint would refuse.
inline sqlite::Connection raw_connection(const std::filesystem::path& db) {
  auto c = sqlite::Connection::open(db, {.foreign_keys = false});
  if (!c) throw std::runtime_error(c.error().message);
  return std::move(*c);
}

inline void exec(const std::filesystem::path& db, const std::string& sql) {
  auto c = raw_connection(db);
  auto r = c.execute(sql);
  if (!r) throw std::runtime_error(r.error().message + " in: " + sql);
}

// Gives -1 when the query yields no value, so an expected -1 would not prove that a row was there.
inline std::int64_t query_int(const std::filesystem::path& db, const std::string& sql) {
  auto c = raw_connection(db);
  auto r = c.query_int64(sql);
  if (!r) throw std::runtime_error(r.error().message + " in: " + sql);
  return r->value_or(-1);
}

// Every row of a query, each column as text ("NULL" for NULL).
inline std::vector<std::vector<std::string>> query_rows(const std::filesystem::path& db, const std::string& sql) {
  auto c = raw_connection(db);
  auto s = c.prepare(sql);
  if (!s) throw std::runtime_error(s.error().message + " in: " + sql);
  std::vector<std::vector<std::string>> rows;
  while (s->step().value_or(false)) {
    std::vector<std::string> row;
    for (int i = 0; i < s->column_count(); ++i) row.push_back(s->column_optional_text(i).value_or("NULL"));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vellacor::history::testing
