#pragma once
// The retention rules as a pure selection: which unsaved entries a rule
// prunes at a given time. Saved entries never reach it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellacor::history {

// The five rules the user picks from (stored as never, preserve_limit,
// days3, weeks2, months3).
enum class RetentionPeriod { never, preserve_limit, days3, weeks2, months3 };

struct RetentionSettings {
  RetentionPeriod period = RetentionPeriod::preserve_limit;
  std::uint64_t history_limit = 100;  // unsaved entries the count rule keeps
};

// An entry to delete: its row id and its recording's file name.
struct EntryRef {
  std::int64_t id = 0;
  std::string file_name;
  bool operator==(const EntryRef&) const = default;
};

struct UnsavedEntry {
  std::int64_t id = 0;
  std::string file_name;
  std::int64_t timestamp = 0;
};

// The age in seconds beyond which a rule prunes; nothing for the rules that
// do not go by age.
std::optional<std::int64_t> retention_max_age_seconds(RetentionPeriod period);

// The entries to prune, in the order given (the count rule first orders them
// newest first, keeping the given order among equal timestamps). An entry
// exactly at the age limit is kept.
std::vector<EntryRef> select_entries_to_prune(std::vector<UnsavedEntry> entries, const RetentionSettings& settings,
                                              std::int64_t now_unix_seconds);

}  // namespace vellacor::history
