/*
 * Chooses which unsaved entries a retention rule gives up, by count or by age, without touching
 * files or the database.
 */
#include "managers/history/retention.hpp"

#include <algorithm>

namespace vellacor::history {

// Periods are fixed day counts of 86400 seconds: 3, 14 and 90 days, so a "month" is 30 days.
std::optional<std::int64_t> retention_max_age_seconds(RetentionPeriod period) {
  switch (period) {
    case RetentionPeriod::days3:
      return 259200;
    case RetentionPeriod::weeks2:
      return 1209600;
    case RetentionPeriod::months3:
      return 7776000;
    case RetentionPeriod::never:
    case RetentionPeriod::preserve_limit:
      break;
  }
  return std::nullopt;
}

std::vector<EntryRef> select_entries_to_prune(std::vector<UnsavedEntry> entries, const RetentionSettings& settings,
                                              std::int64_t now_unix_seconds) {
  std::vector<EntryRef> out;
  auto take = [&](UnsavedEntry& e) { out.push_back({e.id, std::move(e.file_name)}); };
  if (settings.period == RetentionPeriod::preserve_limit) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const UnsavedEntry& a, const UnsavedEntry& b) { return a.timestamp > b.timestamp; });
    // Returning here also protects the signed conversion below: a huge limit never reaches it,
    // because it is at least the number of entries.
    if (entries.size() <= settings.history_limit) return out;
    for (auto it = entries.begin() + static_cast<std::ptrdiff_t>(settings.history_limit); it != entries.end(); ++it)
      take(*it);
    return out;
  }
  if (auto age = retention_max_age_seconds(settings.period)) {
    const std::int64_t cutoff = now_unix_seconds - *age;
    for (auto& e : entries)
      if (e.timestamp < cutoff) take(e);
  }
  return out;
}

}  // namespace vellacor::history
