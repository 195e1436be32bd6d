#pragma once
// The one error value of the history: it wraps the failing source (database,
// file system, JSON, WAV writer, path, migration) and keeps its display text.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "utils/sqlite/sqlite.hpp"

namespace vellacor::history {

inline constexpr std::string_view kLogTarget = "vellacor_app_lib::managers::history";

enum class ErrorSource { database, file_system, json, wav, path, migration, message };

struct HistoryError {
  ErrorSource source = ErrorSource::message;
  std::string text;
  int sqlite_code = 0;  // SQLite's extended result code, when SQLite failed
  // A dictation whose row could not be written: it waits beside the
  // database, recording and text, to be added once the history can be written.
  bool kept_for_later = false;

  const std::string& message() const { return text; }

  static HistoryError database(const sqlite::Error& e) { return {ErrorSource::database, e.message, e.code}; }
  static HistoryError file_system(const std::error_code& ec) { return {ErrorSource::file_system, ec.message()}; }
};

template <typename T = void>
using HistoryResult = std::expected<T, HistoryError>;

}  // namespace vellacor::history
